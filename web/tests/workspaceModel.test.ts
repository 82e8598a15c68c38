import { get } from 'svelte/store';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AtomicOperation, PanelWorkspace, Tool, Workspace, selectedTool, type ToolTab } from '$lib/panels/workspaceModel';

// An operation that appends its letter to a shared text, and takes it off again.
class Letter extends AtomicOperation {
	icon = 'mdi:alpha';
	constructor(
		public title: string,
		private text: { value: string }
	) {
		super();
	}
	apply(): void {
		this.text.value += this.title;
	}
	revert(): void {
		this.text.value = this.text.value.slice(0, -1);
	}
}

afterEach(() => {
	vi.restoreAllMocks();
	selectedTool.set(null);
});

type Step = ['apply', string] | ['undo'] | ['redo'] | ['clear'];

describe('operation history', () => {
	it.each<[string, Step[], { text: string; titles: string[]; head: number; canUndo: boolean; canRedo: boolean; warned?: string }]>([
		['nothing applied', [], { text: '', titles: [], head: -1, canUndo: false, canRedo: false }],
		['two applied', [['apply', 'a'], ['apply', 'b']], { text: 'ab', titles: ['a', 'b'], head: 1, canUndo: true, canRedo: false }],
		['one undone', [['apply', 'a'], ['apply', 'b'], ['undo']], { text: 'a', titles: ['a', 'b'], head: 0, canUndo: true, canRedo: true }],
		['all undone', [['apply', 'a'], ['apply', 'b'], ['undo'], ['undo']], { text: '', titles: ['a', 'b'], head: -1, canUndo: false, canRedo: true }],
		['undone then redone', [['apply', 'a'], ['apply', 'b'], ['undo'], ['undo'], ['redo']], { text: 'a', titles: ['a', 'b'], head: 0, canUndo: true, canRedo: true }],
		['a new step after an undo drops the undone ones', [['apply', 'a'], ['apply', 'b'], ['apply', 'c'], ['undo'], ['undo'], ['apply', 'd']], { text: 'ad', titles: ['a', 'd'], head: 1, canUndo: true, canRedo: false }],
		['undo with nothing to undo', [['undo']], { text: '', titles: [], head: -1, canUndo: false, canRedo: false, warned: 'Tried to undo when there are no operations to undo' }],
		['redo at the newest step', [['apply', 'a'], ['redo']], { text: 'a', titles: ['a'], head: 0, canUndo: true, canRedo: false, warned: 'Tried to redo when there are no operations to redo' }],
		['cleared', [['apply', 'a'], ['apply', 'b'], ['undo'], ['clear']], { text: 'a', titles: [], head: -1, canUndo: false, canRedo: false }],
		['cleared then applied', [['apply', 'a'], ['clear'], ['apply', 'b'], ['undo']], { text: 'a', titles: ['b'], head: -1, canUndo: false, canRedo: true }]
	])('%s', (_name, steps, want) => {
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		const log = vi.spyOn(console, 'log').mockImplementation(() => {});
		const text = { value: '' };
		const ws = new PanelWorkspace();
		for (const step of steps) {
			if (step[0] === 'apply') ws.applyOperation(new Letter(step[1], text));
			else if (step[0] === 'undo') ws.undo();
			else if (step[0] === 'redo') ws.redo();
			else ws.clearHistory();
		}
		expect({
			text: text.value,
			titles: ws.history.map((op) => op.title),
			head: ws.historyHeadIndex,
			canUndo: ws.canUndo(),
			canRedo: ws.canRedo()
		}).toEqual({ text: want.text, titles: want.titles, head: want.head, canUndo: want.canUndo, canRedo: want.canRedo });
		if (want.warned) expect(warn).toHaveBeenCalledWith(want.warned);
		else expect(warn).not.toHaveBeenCalled();
		if (steps.some((s) => s[0] === 'clear')) expect(log).toHaveBeenCalledWith('Cleared history for Workspace workspace');
	});
});

describe('workspace and tools', () => {
	it('the panel workspace has its title and icon, no tools, and is open to every user', () => {
		const ws = new PanelWorkspace();
		expect([ws.title, ws.icon, ws.toolTabs, ws.tools, ws.isDisabledForUser()]).toEqual(['Workspace', 'mdi:view-dashboard', [], [], false]);
		expect(ws.toolKeyMap.size).toBe(0);
	});

	it('tools run their enable and disable in order; a tool that does not override them warns by its class', () => {
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		const seen: string[] = [];
		class Pen extends Tool {
			onEnable() {
				seen.push(`on ${this.id}`);
			}
			onDisable() {
				seen.push(`off ${this.id}`);
			}
			getDefaultKeybinding() {
				return 'p';
			}
		}
		class Eraser extends Tool {}
		class Board extends Workspace {
			title = 'Board';
			icon = 'mdi:draw';
			constructor(private readonly tabs: ToolTab[]) {
				super();
			}
			get toolTabs() {
				return this.tabs;
			}
			view() {
				return Promise.resolve(null);
			}
		}
		const pen = new Pen('pen', 'Pen', 'mdi:pen');
		const eraser = new Eraser('eraser', 'Eraser', 'mdi:eraser');
		const board = new Board([{ title: 'Draw', sections: [{ title: 'Marks', tools: [pen, eraser] }] }]);
		expect(board.tools).toEqual([pen, eraser]);
		expect([...board.toolKeyMap]).toEqual([['p', pen]]);
		board.initializeTools();
		board.uninitializeTools();
		expect(seen).toEqual(['on pen', 'off pen']);
		expect(warn.mock.calls.map((c) => c[0])).toEqual(['Eraser: Default onEnable() called!', 'Eraser: Default onDisable() called!']);
		expect(eraser.getDefaultKeybinding()).toBeNull();
		selectedTool.set(eraser);
		eraser.disableTool();
		expect(get(selectedTool)).toBeNull();
	});
});
