// Icons drawn here, on a 24 x 24 grid, so that none of the program's own icons is fetched at run
// time. Each is a list of strokes (2 px, round ends) or filled shapes. Other icons come only from
// the icon picker's search (iconSearch.ts); an icon name known to neither is drawn as the first
// letter of its last part.

export interface IconShape {
	d: string;
	fill?: boolean;
}

const circle = (cx: number, cy: number, r: number) => `M${cx - r} ${cy}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0`;
const editor: IconShape[] = [
	{ d: 'M16.5 3 21 5v14l-4.5 2L8 12.8 4.6 15.5 3 14.6V9.4l1.6-.9L8 11.2z', fill: true },
	{ d: 'M16.5 8.2 12 12l4.5 3.8z', fill: true }
];
const globe: IconShape[] = [{ d: circle(12, 12, 9) }, { d: 'M3 12h18' }, { d: 'M12 3c3 3.2 3 14.8 0 18c-3-3.2-3-14.8 0-18' }];

export const ICONS: Record<string, IconShape[]> = {
	'mdi:microsoft-visual-studio-code': editor,
	'akar-icons:vscode-fill': editor,
	'mdi:family-tree': [
		{ d: 'M9 3h6v5H9z' },
		{ d: 'M3 16h6v5H3zM15 16h6v5h-6z' },
		{ d: 'M12 8v4M6 16v-4h12v4' }
	],
	'mdi:web': globe,
	'mdi:web-box': [{ d: 'M3 3h18v18H3z' }, { d: circle(12, 12, 5.5) }, { d: 'M6.5 12h11M12 6.5c1.8 2 1.8 9 0 11c-1.8-2-1.8-9 0-11' }],
	'mdi:hand-wave': [
		{ d: 'M8 12V6.5a1.5 1.5 0 0 1 3 0V11' },
		{ d: 'M11 10.5V4.5a1.5 1.5 0 0 1 3 0v6' },
		{ d: 'M14 10.5v-4a1.5 1.5 0 0 1 3 0V14a7 7 0 0 1-7 7h-.5a6 6 0 0 1-5.1-2.9L2.8 15.4a1.5 1.5 0 0 1 2.6-1.6L8 17' },
		{ d: 'M18.5 3.5c1.2.6 2 1.6 2.3 2.9' }
	],
	'mdi:book-open-variant': [{ d: 'M3 5h5.5A3.5 3.5 0 0 1 12 8.5V20a2.5 2.5 0 0 0-2.5-2.5H3zM21 5h-5.5A3.5 3.5 0 0 0 12 8.5V20a2.5 2.5 0 0 1 2.5-2.5H21z' }],
	'mdi:view-dashboard': [{ d: 'M3 3h8v10H3zM13 3h8v6h-8zM13 11h8v10h-8zM3 15h8v6H3z' }],
	'mdi:plus': [{ d: 'M12 5v14M5 12h14' }],
	'mdi:close': [{ d: 'M6 6l12 12M18 6 6 18' }],
	'mdi:arrow-left': [{ d: 'M19 12H5M11 6l-6 6 6 6' }],
	'mdi:arrow-right': [{ d: 'M5 12h14M13 6l6 6-6 6' }],
	'mdi:refresh': [{ d: 'M19 11a7 7 0 1 0-2 5.3' }, { d: 'M19 5v6h-6' }],
	'mdi:fullscreen': [{ d: 'M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5' }],
	'mdi:fullscreen-exit': [{ d: 'M9 4v5H4M20 9h-5V4M15 20v-5h5M4 15h5v5' }],
	'mdi:open-in-new': [{ d: 'M14 4h6v6M20 4l-9 9' }, { d: 'M18 14v6H4V6h6' }],
	'mdi:dots-vertical': [{ d: circle(12, 5, 1.7), fill: true }, { d: circle(12, 12, 1.7), fill: true }, { d: circle(12, 19, 1.7), fill: true }],
	'mdi:chevron-down': [{ d: 'M6 9l6 6 6-6' }],
	'mdi:window-minimize': [{ d: 'M5 18h14' }],
	'mdi:window-maximize': [{ d: 'M5 5h14v14H5z' }],
	'mdi:window-restore': [{ d: 'M8 8h11v11H8zM5 16V5h11' }],
	'mdi:window-close': [{ d: 'M6 6l12 12M18 6 6 18' }],
	'mdi:account-circle': [{ d: circle(12, 12, 9) }, { d: circle(12, 10, 3) }, { d: 'M6.2 18.2a7 7 0 0 1 11.6 0' }],
	'mdi:arrow-collapse-up': [{ d: 'M6 14l6-6 6 6M5 19h14' }],
	'mdi:arrow-expand-down': [{ d: 'M6 10l6 6 6-6M5 5h14' }],
	'mdi:monitor-screenshot': [{ d: 'M3 4h18v12H3zM8 20h8M12 16v4' }, { d: 'M7 8V7h2M17 8V7h-2M7 12v1h2M17 12v1h-2' }],
	'mdi:bell-outline': [{ d: 'M6 17V11a6 6 0 0 1 12 0v6l2 2H4zM10 21h4' }],
	'mdi:microphone': [{ d: 'M9 5a3 3 0 0 1 6 0v6a3 3 0 0 1-6 0z' }, { d: 'M5 11a7 7 0 0 0 14 0M12 18v3M9 21h6' }],
	'mdi:record-rec': [{ d: circle(12, 12, 9) }, { d: circle(12, 12, 4.5), fill: true }],
	'mdi:puzzle': [{ d: 'M4 8h4a2 2 0 1 1 4 0h4v4a2 2 0 1 1 0 4v4h-4a2 2 0 1 0-4 0H4v-4a2 2 0 1 0 0-4z' }],
	'mdi:check-decagram': [{ d: circle(12, 12, 8.5) }, { d: 'M8.5 12.2l2.3 2.3 4.7-4.9' }],
	'mdi:cog': [{ d: circle(12, 12, 3.2) }, { d: 'M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1' }],
	'mdi:star': [{ d: 'M12 3l2.7 5.6 6.1.9-4.4 4.3 1 6.1L12 17l-5.4 2.9 1-6.1-4.4-4.3 6.1-.9z' }],
	'mdi:folder': [{ d: 'M3 6h6l2 2h10v11H3z' }],
	'mdi:code-braces': [{ d: 'M9 4c-2 0-3 1-3 3v2c0 1.5-1 3-3 3 2 0 3 1.5 3 3v2c0 2 1 3 3 3M15 4c2 0 3 1 3 3v2c0 1.5 1 3 3 3-2 0-3 1.5-3 3v2c0 2-1 3-3 3' }],
	'mdi:console': [{ d: 'M3 4h18v16H3z' }, { d: 'M7 9l3 3-3 3M12 15h5' }],
	'mdi:chart-line': [{ d: 'M3 3v18h18' }, { d: 'M7 15l4-5 3 3 5-6' }],
	'mdi:image': [{ d: 'M3 4h18v16H3z' }, { d: circle(8.5, 9, 1.8) }, { d: 'M4 18l5-5 4 4 3-3 5 5' }],
	'mdi:music': [{ d: 'M9 18V5l11-2v13' }, { d: circle(6.5, 18, 2.5) }, { d: circle(17.5, 16, 2.5) }],
	'mdi:robot': [{ d: 'M5 8h14v11H5zM12 4v4M9 13h.01M15 13h.01M9 16h6' }],
	'mdi:heart': [{ d: 'M12 20s-8-5-8-11a4.5 4.5 0 0 1 8-2.8A4.5 4.5 0 0 1 20 9c0 6-8 11-8 11z' }],
	'mdi:home': [{ d: 'M3 11l9-8 9 8M5 10v10h5v-6h4v6h5V10' }],
	'mdi:magnify': [{ d: circle(10, 10, 6) }, { d: 'M14.5 14.5 20 20' }],
	'mdi:lightning-bolt': [{ d: 'M13 2 4 14h7l-1 8 9-12h-7z' }],
	'mdi:flask': [{ d: 'M9 3h6M10 3v6l-5.5 9.5A1.7 1.7 0 0 0 6 21h12a1.7 1.7 0 0 0 1.5-2.5L14 9V3' }],
	'mdi:database': [{ d: 'M4 6c0-3 16-3 16 0v12c0 3-16 3-16 0zM4 6c0 3 16 3 16 0M4 12c0 3 16 3 16 0' }]
};

export const iconShapes = (name: string | undefined | null): IconShape[] | null => (name && ICONS[name]) || null;

/** The letter drawn for an icon this table does not know. */
export function iconLetter(name: string | undefined | null): string {
	const last = String(name ?? '').split(':').pop() ?? '';
	const letter = last.replace(/[^a-z0-9]/gi, '').charAt(0);
	return letter ? letter.toUpperCase() : '?';
}
