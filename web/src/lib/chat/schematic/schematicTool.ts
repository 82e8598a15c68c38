// The chat tool of a schematic workspace: the AI reads the open schematic and edits it (parts,
// wires, net labels). It only ever touches the document it was given, and places only parts of
// its own name map.
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import { toastStore } from '$lib/stores/toastStore';
import type { BusManager } from '../bus';
import { GlobalChatTool, type ChatToolHost } from '../chatTool';
import type { NetLabelItem, PartItem, PinRef, Point, SchematicDocument, SchematicItem, SymbolPin, WireItem } from './document';
import { calculateWireSegments, pinPosition, pinSide, type Side, type WireEnd } from './geometry';

const MODELS: Record<string, string> = {
	'DRV8411A Motor Driver': 'drv8411a',
	'Raspberry Pi 4 Model B 2GB': 'raspberry_pi',
	ESP32: 'esp32',
	'BME280 Sensor': 'bme280',
	'OLED Display SSD1306': 'oled',
	'Relay Module': 'relay',
	'TXS0108E Level Shifter': 'txs0108e',
	'LDK130M18R Voltage Regulator': 'ldk130m18r',
	'BMV080 Sensor Module': 'bmv080',
	'BHI360 Sensor Module': 'bhi360',
	'RP2350B Microcontroller': 'rp2350b',
	'BMP581 Pressure Sensor': 'bmp581'
};
export const componentUrlMap: Readonly<Record<string, string>> = Object.freeze({
	...MODELS,
	...Object.fromEntries(Object.values(MODELS).map((id) => [id, id]))
});

export const PIN_ALIASES: Readonly<Record<string, readonly string[]>> = Object.freeze({
	SDA: ['SDA', 'IO21', 'GPIO21', 'PIN21'],
	SCL: ['SCL', 'IO22', 'GPIO22', 'PIN22'],
	VCC: ['VCC', 'VDD', '3.3V', '3V3', 'VIN'],
	GND: ['GND', 'GROUND', 'VSS'],
	'3.3V': ['3.3V', '3V3', 'VCC', 'VDD'],
	IO21: ['IO21', 'GPIO21', 'PIN21', 'SDA'],
	IO22: ['IO22', 'GPIO22', 'PIN22', 'SCL']
});

const SAME_PLACE = 10;
const LABEL_OFFSET = 20;

export function normalisePin(name: string): string {
	return name.toLowerCase().replace(/^gpio/, 'io').replace(/3v3/g, '3.3v').replace(/vdd/g, 'vcc');
}

/** The model id of a part name: its map entry, else a map key containing it or contained in it. */
export function modelIdFor(part: string): string | null {
	if (Object.hasOwn(componentUrlMap, part)) return componentUrlMap[part];
	const lower = part.toLowerCase();
	if (!lower) return null;
	const key = Object.keys(componentUrlMap).find((k) => k.toLowerCase().includes(lower) || lower.includes(k.toLowerCase()));
	return key ? componentUrlMap[key] : null;
}

type Found = PartItem | NetLabelItem;

export function findItem(doc: SchematicDocument, id: string): Found | null {
	const items = doc.items().filter((i): i is Found => i.kind === 'part' || i.kind === 'netlabel');
	const names = (i: Found) => (i.kind === 'part' ? [i.componentName, i.displayName] : [i.netName]);
	return (
		items.find((i) => i.id === id) ??
		items.find((i) => i.kind === 'part' && i.componentId === id) ??
		items.find((i) => names(i).includes(id)) ??
		items.find((i) => i.id.toLowerCase() === id.toLowerCase() || names(i).some((n) => n.toLowerCase() === id.toLowerCase())) ??
		null
	);
}

export function findPin(part: PartItem, requested: string): SymbolPin | null {
	const pins = part.symbol.pins;
	const lower = requested.toLowerCase();
	const aliases = PIN_ALIASES[requested.toUpperCase()] ?? [];
	return (
		pins.find((p) => p.name === requested) ??
		pins.find((p) => p.name.toLowerCase() === lower) ??
		(lower ? pins.find((p) => p.name.toLowerCase().includes(lower) || lower.includes(p.name.toLowerCase())) : undefined) ??
		pins.find((p) => aliases.includes(p.name.toUpperCase())) ??
		null
	);
}

interface ResolvedPin {
	item: Found;
	pinName: string;
	at: Point;
	side?: Side;
}

function resolvePin(doc: SchematicDocument, id: string, pin: string): ResolvedPin {
	const item = findItem(doc, id);
	if (!item) throw new Error(`Component ${id} not found`);
	if (item.kind === 'netlabel') {
		if (pin === item.netName || pin === item.pinName || pin === 'pin') return { item, pinName: item.pinName ?? 'pin', at: item.position };
		throw new Error(`Pin ${pin} not found on component ${id}. Available pins: ${item.pinName ?? 'pin'}`);
	}
	const found = findPin(item, pin);
	if (!found) throw new Error(`Pin ${pin} not found on component ${id}. Available pins: ${item.symbol.pins.map((p) => p.name).join(', ')}`);
	return { item, pinName: found.name, at: pinPosition(item, found), side: pinSide(item, found) };
}

const itemById = (doc: SchematicDocument) => new Map(doc.items().map((i) => [i.id, i]));
const nameOf = (i: SchematicItem | undefined) => (i?.kind === 'part' ? i.displayName : i?.kind === 'netlabel' ? i.netName : '');
const typeOf = (i: SchematicItem | undefined) => (i?.kind === 'part' ? i.componentName : i?.kind === 'netlabel' ? `net:${i.netName}` : '');

function attached(w: SchematicItem): w is WireItem & { startPin: PinRef; endPin: PinRef } {
	return w.kind === 'wire' && w.startPin !== undefined && w.endPin !== undefined;
}

/** Removes all but the first wire of each pair of ends (either direction, pins normalised). */
export function removeDuplicateWires(doc: SchematicDocument): number {
	const byId = itemById(doc);
	const seen = new Set<string>();
	let removed = 0;
	for (const w of doc.items().filter(attached)) {
		const a = `${nameOf(byId.get(w.startPin.itemId))}.${normalisePin(w.startPin.pinName)}`;
		const b = `${nameOf(byId.get(w.endPin.itemId))}.${normalisePin(w.endPin.pinName)}`;
		const sig = a <= b ? `${a}->${b}` : `${b}->${a}`;
		if (seen.has(sig)) {
			if (doc.removeItem(w.id)) removed += 1;
		} else seen.add(sig);
	}
	return removed;
}

function wireExists(doc: SchematicDocument, s: ResolvedPin, t: ResolvedPin): boolean {
	const byId = itemById(doc);
	const same = (x: string, y: string, p: string, q: string) => x === y && p === q;
	return doc.items().filter(attached).some((w) => {
		const ends = [
			[w.startPin, w.endPin],
			[w.endPin, w.startPin]
		] as const;
		return ends.some(([a, b]) => {
			if (same(a.itemId, s.item.id, a.pinName, s.pinName) && same(b.itemId, t.item.id, b.pinName, t.pinName)) return true;
			const ta = typeOf(byId.get(a.itemId));
			const tb = typeOf(byId.get(b.itemId));
			if (ta !== typeOf(s.item) || tb !== typeOf(t.item)) return false;
			if (a.pinName === s.pinName && b.pinName === t.pinName) return true;
			return normalisePin(a.pinName) === normalisePin(s.pinName) && normalisePin(b.pinName) === normalisePin(t.pinName);
		});
	});
}

function placeWireBetween(doc: SchematicDocument, s: ResolvedPin, t: ResolvedPin): WireItem {
	const end = (r: ResolvedPin): WireEnd => ({ at: r.at, part: r.item.kind === 'part' ? r.item : undefined, side: r.side });
	const points = calculateWireSegments(end(s), end(t));
	return doc.placeWire({ start: s.at, end: t.at, startPin: { itemId: s.item.id, pinName: s.pinName }, endPin: { itemId: t.item.id, pinName: t.pinName }, points });
}

const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
const DIRECTIONS = ['left', 'right', 'up', 'down'] as const;
const sideDirection = (side?: Side): NetLabelItem['direction'] => (side === 'left' ? 'left' : side === 'top' ? 'up' : side === 'bottom' ? 'down' : 'right');

export interface EditResult {
	success: boolean;
	errors: string[];
}

/** Applies an edit request to the document: duplicates, then components, connections, labels. */
export async function applySchematicEdit(doc: SchematicDocument, edit: JsonRecord, toast: (m: string) => void = () => {}): Promise<EditResult> {
	const errors: string[] = [];
	const list = (v: unknown, key: string) => (Array.isArray(asRecord(v)[key]) ? (asRecord(v)[key] as unknown[]).map(asRecord) : []);
	const fail = (action: string, what: string, e: unknown) => errors.push(`Failed to process ${action} for ${what}: ${e instanceof Error ? e.message : String(e)}`);

	removeDuplicateWires(doc);

	{
		const c = edit.components;
		for (const add of list(c, 'add')) {
			const part = typeof add.part === 'string' ? add.part : '';
			try {
				const x = num(add.x) ?? 0;
				const y = num(add.y) ?? 0;
				const near = doc.items().some((i) => i.kind === 'part' && i.componentName.toLowerCase() === part.toLowerCase() && Math.hypot(i.position.x - x, i.position.y - y) <= SAME_PLACE);
				if (near) continue;
				const model = modelIdFor(part);
				if (!model) throw new Error(`Failed to create component: Unknown type ${part}`);
				const name = typeof asRecord(add.properties).name === 'string' && asRecord(add.properties).name ? String(asRecord(add.properties).name) : `${part}_1`;
				const placed = await doc.loadPart(model, { x, y }, name);
				if (!placed) {
					toast(`Failed to add component ${part}`);
					throw new Error(`Failed to add component ${part}`);
				}
				toast(`Added component: ${name}`);
			} catch (e) {
				fail('add', 'component', e);
			}
		}
		for (const del of list(c, 'delete')) {
			const id = typeof del.id === 'string' ? del.id : '';
			try {
				const item = findItem(doc, id);
				if (!item || !doc.removeItem(item.id)) throw new Error(`Component ${id} not found`);
				toast(`Removed component with ID: ${id}`);
			} catch (e) {
				fail('delete', 'component', e);
			}
		}
	}

	for (const add of list(edit.connections, 'add')) {
		try {
			const s = resolvePin(doc, String(add.sourceId ?? ''), String(add.sourcePin ?? ''));
			const t = resolvePin(doc, String(add.targetId ?? ''), String(add.targetPin ?? ''));
			if (wireExists(doc, s, t)) continue;
			placeWireBetween(doc, s, t);
			toast(`Created wire: ${nameOf(s.item)}.${s.pinName} -> ${nameOf(t.item)}.${t.pinName}`);
		} catch (e) {
			fail('add', 'connection', e);
		}
	}
	if (list(edit.connections, 'delete').length) console.log('[schematic] removing connections is not supported');

	for (const add of list(edit.netLabels, 'add')) {
		try {
			const name = typeof add.name === 'string' ? add.name : '';
			if (!name) throw new Error('Net label missing required name field');
			let pin: ResolvedPin | null = null;
			if (typeof add.componentId === 'string' && typeof add.pinName === 'string') pin = resolvePin(doc, add.componentId, add.pinName);
			const x = num(add.x);
			const y = num(add.y);
			let position: Point = { x: 0, y: 0 };
			if (x !== undefined && y !== undefined) position = { x, y };
			else if (pin) {
				const d = { left: [-1, 0], right: [1, 0], top: [0, -1], bottom: [0, 1] }[pin.side ?? 'right'];
				position = { x: pin.at.x + d[0] * LABEL_OFFSET, y: pin.at.y + d[1] * LABEL_OFFSET };
			}
			const given = DIRECTIONS.find((d) => d === add.direction);
			const label = doc.placeNetLabel({ netName: name, position, direction: given ?? (pin ? sideDirection(pin.side) : 'right') });
			if (pin) placeWireBetween(doc, pin, { item: label, pinName: label.pinName ?? 'pin', at: label.position });
			toast(`Added net label: ${name}`);
		} catch (e) {
			fail('add', 'net label', e);
		}
	}
	for (const del of list(edit.netLabels, 'delete')) {
		try {
			const key = String(del.id ?? del.name ?? '');
			const label = doc.items().find((i): i is NetLabelItem => i.kind === 'netlabel' && (i.id === key || i.netName === key));
			if (!label || !doc.removeItem(label.id)) throw new Error(`Net label ${key} not found`);
			toast(`Removed net label: ${key}`);
		} catch (e) {
			fail('delete', 'net label', e);
		}
	}
	return { success: errors.length === 0, errors };
}

/** The schematic as the AI reads it. */
export function serializeSchematic(doc: SchematicDocument): JsonRecord {
	try {
		const items = doc.items();
		const byId = new Map(items.map((i) => [i.id, i]));
		const pinOf = (ref: PinRef) => {
			const it = byId.get(ref.itemId);
			return { componentId: ref.itemId, componentName: it?.kind === 'part' ? it.componentName : nameOf(it), pinName: ref.pinName };
		};
		const components = items.map((i) => {
			if (i.kind === 'part')
				return {
					type: 'ImportedComponent',
					id: i.id,
					position: i.position,
					displayName: i.displayName,
					componentName: i.componentName,
					componentId: i.componentId,
					pins: i.symbol.pins.map((p) => ({ name: p.name, ...pinPosition(i, p), direction: p.direction ?? pinSide(i, p) }))
				};
			if (i.kind === 'netlabel') return { type: 'NetLabel', id: i.id, position: i.position, displayName: i.netName, netName: i.netName, direction: i.direction };
			if (i.kind === 'wire') {
				const w: JsonRecord = { type: 'Wire', id: i.id, position: i.startPoint, displayName: 'Wire', startPoint: i.startPoint, endPoint: i.endPoint, segments: i.segments };
				if (i.startPin && i.endPin) w.connection = { startPin: pinOf(i.startPin), endPin: pinOf(i.endPin) };
				return w;
			}
			return { type: i.className, id: i.id, position: i.position, displayName: i.displayName };
		});
		const connections = items.filter(attached).map((w) => ({ startComponentId: w.startPin.itemId, startPinName: w.startPin.pinName, endComponentId: w.endPin.itemId, endPinName: w.endPin.pinName }));
		return { title: doc.title, componentCount: items.length, components, connections, selectedItems: doc.selectedIds() };
	} catch {
		let count = 0;
		try {
			count = doc.items().length;
		} catch {
			// nothing to count
		}
		return { error: 'Failed to serialize schematic data', componentCount: count };
	}
}

export class SchematicChatTool extends GlobalChatTool {
	constructor(
		manager: BusManager,
		host: ChatToolHost,
		private readonly doc: SchematicDocument
	) {
		super(manager, host);
	}

	protected override queryWorkspace(): string {
		return this.doc.title;
	}

	protected override toolHandlers() {
		const toast = (m: string) => toastStore.addToast('info', m, 3000);
		return {
			...super.toolHandlers(),
			read_schematic: async () => ({ schematic: serializeSchematic(this.doc) }),
			edit_schematic: async (d: JsonRecord) => {
				const name = d.schematicName ?? d.schematic;
				if (!name || !d.edit || typeof d.edit !== 'object') return { success: false, error: 'Missing schematic name or edit data' };
				const r = await applySchematicEdit(this.doc, asRecord(d.edit), toast);
				return r.success ? { success: true } : { success: false, error: r.errors.join('; ') };
			}
		};
	}
}
