// The apps the deck shows: the maker's own, each with its hero page on the wiki service.
export interface DeckApp {
	slug: string;
	name: string;
	pitch: string;
	accent: string;
	hero: string;
	img: string | null;
}

export const APPS: ReadonlyArray<Omit<DeckApp, 'img'>> = [
	['dock', 'Dock Bar', 'Every app of your workspace one click away.', '#00b8b1'],
	['threads', 'AI Threads', 'All your agents and their conversations side by side.', '#8957e5'],
	['bridge', 'Velk Bridge', 'Lets your AI reach this desktop, with your say-so.', '#1f6feb'],
	['annotate', 'Annotate', 'Draw on anything and paste it into a thread.', '#f85149'],
	['wiki', 'Velk Wiki', 'Pages, packages and pictures for every project.', '#3fb950'],
	['workspace', 'Workspace', 'A ready machine with the editor already running.', '#d29922'],
	['chat', 'Global Chat', 'Talk to every agent on the bus at once.', '#64abff'],
	['schematic', 'Schematic', 'Sketch circuits with your AI.', '#f5d547'],
	['recorder', 'Recorder', 'Capture a pane or the screen for your AI.', '#da3633'],
	['widgets', 'Widgets', 'Little live tools in the title bar.', '#8c6bf7'],
	['doctor', 'Doctor', 'Finds what is wrong and says how to fix it.', '#238636']
].map(([slug, name, pitch, accent]) => ({ slug, name, pitch, accent, hero: `/hero/apps/pages/velk/${slug}` }));
