// What the schematic chat tool needs of a schematic editor's document: its items (parts with a
// symbol of lines and pins, wires, net labels), the editor's place-wire operation and a part
// loader. A build that adds a schematic editor provides one; nothing here ships one.

export interface Point {
	x: number;
	y: number;
}

export interface SymbolLine {
	from: Point;
	to: Point;
}

/** A pin in symbol coordinates (y grows upwards, as symbol files draw them). */
export interface SymbolPin {
	name: string;
	x: number;
	y: number;
	direction?: string;
}

export interface PartItem {
	kind: 'part';
	id: string;
	/** The part's type name, e.g. "ESP32". */
	componentName: string;
	componentId: string;
	displayName: string;
	position: Point;
	scale: number;
	symbol: { lines: SymbolLine[]; pins: SymbolPin[] };
}

export interface NetLabelItem {
	kind: 'netlabel';
	id: string;
	netName: string;
	position: Point;
	direction: 'left' | 'right' | 'up' | 'down';
	pinName?: string;
}

export interface PinRef {
	itemId: string;
	pinName: string;
}

export interface WireItem {
	kind: 'wire';
	id: string;
	startPoint: Point;
	endPoint: Point;
	segments: Point[];
	startPin?: PinRef;
	endPin?: PinRef;
}

export interface OtherItem {
	kind: 'other';
	id: string;
	className: string;
	position: Point;
	displayName: string;
}

export type SchematicItem = PartItem | NetLabelItem | WireItem | OtherItem;

export interface PlaceWire {
	start: Point;
	end: Point;
	startPin?: PinRef;
	endPin?: PinRef;
	points: Point[];
}

export interface SchematicDocument {
	title: string;
	items(): SchematicItem[];
	selectedIds(): string[];
	removeItem(id: string): boolean;
	placeWire(wire: PlaceWire): WireItem;
	placeNetLabel(label: { netName: string; position: Point; direction: NetLabelItem['direction'] }): NetLabelItem;
	/** Loads the part of a model id, places it and names it; null when the model cannot be read. */
	loadPart(modelId: string, position: Point, name: string): Promise<PartItem | null>;
}
