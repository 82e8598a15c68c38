// The chat tool of the selected editor workspace: a workspace whose title names a schematic gets
// the schematic variant on its document, any other workspace (or none) the global tool.
import type { BusManager } from './bus';
import { GlobalChatTool, type ChatToolHost } from './chatTool';
import type { SchematicDocument } from './schematic/document';
import { SchematicChatTool } from './schematic/schematicTool';

export function chatToolFor(manager: BusManager, host: ChatToolHost, documentOf: (title: string) => SchematicDocument | null): GlobalChatTool {
	const title = host.workspaceTitle();
	if (title !== null && title.toLowerCase().includes('schematic')) {
		const doc = documentOf(title);
		if (!doc) throw new Error(`the schematic workspace '${title}' has no document open`);
		return new SchematicChatTool(manager, host, doc);
	}
	return new GlobalChatTool(manager, host);
}
