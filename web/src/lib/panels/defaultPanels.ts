// The panel kinds this application registers: the editor, AI threads and the two web views.
import PanelVisualStudioCode from '$lib/panels/editor/PanelVisualStudioCode.svelte';
import PanelAiThreads from './PanelAiThreads.svelte';
import PanelWebView from './PanelWebView.svelte';
import PanelWebViewExternal from './PanelWebViewExternal.svelte';
import { panelRegistry, type PanelRegistry } from './registry';

export function registerDefaultPanels(registry: PanelRegistry = panelRegistry): void {
	console.log('[DefaultPanels] Registering TD panels (VS Code + Web View only)...');
	const builtIn = (componentPath: string) => ({ componentPath, isBuiltIn: true });
	registry.registerFromConfig(
		{
			id: 'a1b2c3d4-eeee-4000-a000-00000000000e',
			creator: 'velk',
			name: 'Visual Studio Code',
			icon: 'akar-icons:vscode-fill',
			categories: ['development'],
			description: 'Embedded VS Code editor for writing and debugging code',
			preserveIframe: true,
			dependencies: { container: 'containerStore' },
			sizing: { minWidth: 500, minHeight: 400, defaultSplitRatio: 0.5 },
			popout: { enabled: true, defaultWidth: 1400, defaultHeight: 900 },
			tags: ['code', 'editor', 'vscode', 'development', 'ide']
		},
		PanelVisualStudioCode,
		builtIn('PanelVisualStudioCode')
	);
	registry.registerFromConfig(
		{
			id: 'a1b2c3d4-0033-4000-a000-000000000033',
			creator: 'velk',
			name: 'AI Threads',
			badge: 'BETA',
			icon: 'mdi:family-tree',
			categories: ['development'],
			description:
				'BETA, known bugs. Live tree of the AI conversations open in VS Code (Claude, Codex, Kimi): grouped by editor group, showing foreground and in-memory state. Click a thread to bring it forward. Backed by the /ai-threads API for AI callers.',
			sizing: { minWidth: 236, defaultWidth: 252, minHeight: 200 },
			popout: { enabled: true, defaultWidth: 420, defaultHeight: 600 },
			tags: ['ai', 'threads', 'claude', 'codex', 'kimi', 'tabs', 'conversations']
		},
		PanelAiThreads,
		builtIn('PanelAiThreads')
	);
	registry.registerFromConfig(
		{
			id: 'a1b2c3d4-0031-4000-a000-000000000031',
			creator: 'velk',
			name: 'Webview',
			icon: 'mdi:web',
			categories: ['utility'],
			description: 'Load any URL in an embedded browser frame',
			sizing: { minWidth: 300, minHeight: 200 },
			popout: { enabled: true, defaultWidth: 1200, defaultHeight: 800 },
			tags: ['browser', 'web', 'iframe', 'url', 'embed']
		},
		PanelWebView,
		builtIn('PanelWebView')
	);
	registry.registerFromConfig(
		{
			id: 'a1b2c3d4-0032-4000-a000-000000000032',
			creator: 'velk',
			name: 'External Webview',
			icon: 'mdi:web-box',
			categories: ['utility'],
			description:
				'A real browser surface (WebView2) for sites that refuse to embed — Google, Amazon, logged-in pages. Heavier than Webview; use Webview for most things.',
			sizing: { minWidth: 300, minHeight: 200 },
			popout: { enabled: true, defaultWidth: 1200, defaultHeight: 800 },
			tags: ['browser', 'web', 'extwv', 'external', 'webview2', 'native', 'google', 'amazon', 'url']
		},
		PanelWebViewExternal,
		builtIn('PanelWebViewExternal')
	);
	console.log(`[DefaultPanels] Registered ${registry.count()} panels`);
}
