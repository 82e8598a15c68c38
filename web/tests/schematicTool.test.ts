import { describe, expect, it } from 'vitest';
import type { NetLabelItem, PartItem, PlaceWire, Point, SchematicDocument, SchematicItem, SymbolPin, WireItem } from '$lib/chat/schematic/document';
import { calculateWireSegments, pinPosition, pinSide } from '$lib/chat/schematic/geometry';
import { applySchematicEdit, findPin, modelIdFor, removeDuplicateWires, serializeSchematic } from '$lib/chat/schematic/schematicTool';

// A box symbol 20 wide and 20 high, pins on its left and right edges.
function symbol(left: string[], right: string[]) {
	const lines = [
		{ from: { x: 0, y: 0 }, to: { x: 20, y: 0 } },
		{ from: { x: 20, y: 0 }, to: { x: 20, y: -20 } },
		{ from: { x: 20, y: -20 }, to: { x: 0, y: -20 } },
		{ from: { x: 0, y: -20 }, to: { x: 0, y: 0 } }
	];
	const pins: SymbolPin[] = [...left.map((name, i) => ({ name, x: 0, y: -4 - 4 * i })), ...right.map((name, i) => ({ name, x: 20, y: -4 - 4 * i }))];
	return { lines, pins };
}

const SYMBOLS: Record<string, ReturnType<typeof symbol>> = {
	esp32: symbol(['GND', 'VDD'], ['GPIO21', 'GPIO22']),
	bme280: symbol(['GND', 'VCC'], ['SDA', 'SCL'])
};
const NAMES: Record<string, string> = { esp32: 'ESP32', bme280: 'BME280 Sensor' };

class MemoryDoc implements SchematicDocument {
	title = 'Schematic';
	list: SchematicItem[] = [];
	loads: string[] = [];
	private n = 0;
	items = () => this.list;
	selectedIds = () => [];
	removeItem(id: string) {
		const before = this.list.length;
		this.list = this.list.filter((i) => i.id !== id);
		return this.list.length < before;
	}
	placeWire(w: PlaceWire): WireItem {
		const wire: WireItem = { kind: 'wire', id: `w${++this.n}`, startPoint: w.start, endPoint: w.end, segments: w.points, startPin: w.startPin, endPin: w.endPin };
		this.list.push(wire);
		return wire;
	}
	placeNetLabel(l: { netName: string; position: Point; direction: NetLabelItem['direction'] }): NetLabelItem {
		const label: NetLabelItem = { kind: 'netlabel', id: `n${++this.n}`, ...l };
		this.list.push(label);
		return label;
	}
	async loadPart(modelId: string, position: Point, name: string): Promise<PartItem | null> {
		this.loads.push(modelId);
		const sym = SYMBOLS[modelId];
		if (!sym) return null;
		const part: PartItem = { kind: 'part', id: `p${++this.n}`, componentName: NAMES[modelId], componentId: modelId, displayName: name, position, scale: 1, symbol: sym };
		this.list.push(part);
		return part;
	}
}

async function docWith(...parts: { part: string; x: number; y: number; name: string }[]) {
	const doc = new MemoryDoc();
	const r = await applySchematicEdit(doc, { components: { add: parts.map((p) => ({ part: p.part, x: p.x, y: p.y, properties: { name: p.name } })) } });
	expect(r.errors).toEqual([]);
	return doc;
}
const parts = (doc: MemoryDoc) => doc.list.filter((i): i is PartItem => i.kind === 'part');
const wires = (doc: MemoryDoc) => doc.list.filter((i): i is WireItem => i.kind === 'wire');

describe('schematic edits', () => {
	it.each([
		[6, 1],
		[11, 2]
	])('a part placed twice %i units apart gives %i part(s)', async (gap, count) => {
		const doc = await docWith({ part: 'ESP32', x: 0, y: 0, name: 'U1' }, { part: 'ESP32', x: gap, y: 0, name: 'U2' });
		expect(parts(doc)).toHaveLength(count);
	});

	it('looks part names up in its own map only', async () => {
		expect([modelIdFor('ESP32'), modelIdFor('bme280'), modelIdFor('BME280'), modelIdFor('../../etc/passwd')]).toEqual(['esp32', 'bme280', 'bme280', null]);
		const doc = new MemoryDoc();
		const r = await applySchematicEdit(doc, { components: { add: [{ part: 'Flux Capacitor', x: 0, y: 0 }] } });
		expect(r.success).toBe(false);
		expect(r.errors).toEqual(['Failed to process add for component: Failed to create component: Unknown type Flux Capacitor']);
		expect(doc.loads).toEqual([]);
	});

	it('finds a pin by name, case, containment and alias', async () => {
		const doc = await docWith({ part: 'ESP32', x: 0, y: 0, name: 'U1' });
		const u1 = parts(doc)[0];
		expect(['SDA', 'gnd', 'VD', 'SCL', 'MISO'].map((p) => findPin(u1, p)?.name ?? null)).toEqual(['GPIO21', 'GND', 'VDD', 'GPIO22', null]);
		const r = await applySchematicEdit(doc, { connections: { add: [{ sourceId: 'U1', sourcePin: 'MISO', targetId: 'U1', targetPin: 'GND' }] } });
		expect(r.errors[0]).toBe('Failed to process add for connection: Pin MISO not found on component U1. Available pins: GND, VDD, GPIO21, GPIO22');
	});

	it('wires SDA to an ESP32 GPIO21 and skips a VDD/VCC wire that already exists', async () => {
		const doc = await docWith({ part: 'ESP32', x: 0, y: 0, name: 'U1' }, { part: 'BME280 Sensor', x: 100, y: 0, name: 'S1' });
		let r = await applySchematicEdit(doc, {
			connections: {
				add: [
					{ sourceId: 'U1', sourcePin: 'SDA', targetId: 'S1', targetPin: 'SDA' },
					{ sourceId: 'U1', sourcePin: 'VDD', targetId: 'S1', targetPin: 'GND' }
				]
			}
		});
		expect(r.success).toBe(true);
		expect(wires(doc).map((w) => `${w.startPin?.pinName}-${w.endPin?.pinName}`)).toEqual(['GPIO21-SDA', 'VDD-GND']);
		// The same ends by the parts' type names, VCC standing for VDD.
		r = await applySchematicEdit(doc, { connections: { add: [{ sourceId: 'ESP32', sourcePin: 'VCC', targetId: 'BME280 Sensor', targetPin: 'GND' }] } });
		expect(r.success).toBe(true);
		expect(wires(doc)).toHaveLength(2);
	});

	it('removes duplicate wires, the first of each pair of ends kept', async () => {
		const doc = await docWith({ part: 'ESP32', x: 0, y: 0, name: 'U1' }, { part: 'BME280 Sensor', x: 100, y: 0, name: 'S1' });
		const [u1, s1] = parts(doc);
		const wire = (a: string, ap: string, b: string, bp: string) => doc.placeWire({ start: { x: 0, y: 0 }, end: { x: 1, y: 1 }, startPin: { itemId: a, pinName: ap }, endPin: { itemId: b, pinName: bp }, points: [] });
		const keep = wire(u1.id, 'VDD', s1.id, 'VCC');
		wire(s1.id, 'VCC', u1.id, 'VDD');
		wire(u1.id, 'vdd', s1.id, 'vcc');
		const other = wire(u1.id, 'GPIO21', s1.id, 'SDA');
		expect(removeDuplicateWires(doc)).toBe(2);
		expect(wires(doc).map((w) => w.id)).toEqual([keep.id, other.id]);
	});

	it('places net labels off a pin, wired to it, and refuses a label without a name', async () => {
		const doc = await docWith({ part: 'ESP32', x: 0, y: 0, name: 'U1' });
		const r = await applySchematicEdit(doc, { netLabels: { add: [{ name: 'I2C_SDA', componentId: 'U1', pinName: 'SDA' }, { x: 1 }] } });
		expect(r.errors).toEqual(['Failed to process add for net label: Net label missing required name field']);
		const label = doc.list.find((i): i is NetLabelItem => i.kind === 'netlabel');
		const pin = pinPosition(parts(doc)[0], findPin(parts(doc)[0], 'GPIO21') as SymbolPin);
		expect(label).toMatchObject({ netName: 'I2C_SDA', direction: 'right', position: { x: pin.x + 20, y: pin.y } });
		expect(wires(doc)[0].endPin).toEqual({ itemId: label?.id, pinName: 'pin' });
	});

	it('reads the schematic with parts, pins and attached wires', async () => {
		const doc = await docWith({ part: 'ESP32', x: 0, y: 0, name: 'U1' }, { part: 'BME280 Sensor', x: 100, y: 0, name: 'S1' });
		await applySchematicEdit(doc, { connections: { add: [{ sourceId: 'U1', sourcePin: 'GND', targetId: 'S1', targetPin: 'GND' }] } });
		const s = serializeSchematic(doc) as { componentCount: number; connections: unknown[]; components: { type: string }[] };
		expect(s.componentCount).toBe(3);
		expect(s.components.map((c) => c.type)).toEqual(['ImportedComponent', 'ImportedComponent', 'Wire']);
		expect(s.connections).toEqual([{ startComponentId: parts(doc)[0].id, startPinName: 'GND', endComponentId: parts(doc)[1].id, endPinName: 'GND' }]);
	});
});

describe('pin positions and wire routes', () => {
	const part = (x: number, y: number): PartItem => ({ kind: 'part', id: 'p', componentName: 'ESP32', componentId: 'esp32', displayName: 'U', position: { x, y }, scale: 1, symbol: SYMBOLS.esp32 });

	it('puts a pin on its nearest side and 4 units beyond the padded outline', () => {
		const p = part(100, 50);
		const left = SYMBOLS.esp32.pins[0];
		const right = SYMBOLS.esp32.pins[2];
		expect([pinSide(p, left), pinSide(p, right)]).toEqual(['left', 'right']);
		// Outline x from -2 to 22; the left pin connects at -6, the right one at 26.
		expect(pinPosition(p, left)).toEqual({ x: 94, y: 54 });
		expect(pinPosition(p, right)).toEqual({ x: 126, y: 54 });
	});

	it('routes two right-side pins through the outermost extension + 8', () => {
		const a = part(0, 0);
		const b = part(0, 40);
		const pin = SYMBOLS.esp32.pins[2];
		const S = pinPosition(a, pin);
		const E = { ...pinPosition(b, pin), x: pinPosition(b, pin).x + 10 };
		const pts = calculateWireSegments({ at: S, part: a, side: 'right' }, { at: E, part: { ...b, position: { x: 10, y: 40 } }, side: 'right' });
		const outX = Math.max(S.x + 4, E.x + 4) + 8;
		expect(pts).toEqual([S, { x: S.x + 4, y: S.y }, { x: outX, y: S.y }, { x: outX, y: E.y }, { x: E.x + 4, y: E.y }, E]);
	});

	it('bends once when neither end has a part', () => {
		expect(calculateWireSegments({ at: { x: 0, y: 0 } }, { at: { x: 10, y: 2 } })).toEqual([{ x: 0, y: 0 }, { x: 10, y: 0 }, { x: 10, y: 2 }]);
		expect(calculateWireSegments({ at: { x: 0, y: 0 } }, { at: { x: 2, y: 10 } })).toEqual([{ x: 0, y: 0 }, { x: 0, y: 10 }, { x: 2, y: 10 }]);
	});
});
