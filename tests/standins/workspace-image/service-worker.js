// The shape of code-server's webview service worker that the root helper's webview patch anchors on
// (the published, minified file no longer has it): a fixture for the helper's patch tests.
function notFound() {
	return new Response('Not Found', { status: 404 });
}

async function getOuterIframeClient(webviewId) {
	return webviewId ? [] : [];
}

async function processResourceRequest(event, requestUrlComponents) {
	const webviewId = 'standin';
	if (event) {
		const parentClients = await getOuterIframeClient(webviewId);
		if (!parentClients.length) {
			console.log('Could not find parent client for request');
			return notFound();
		}

		for (const parentClient of parentClients) {
			parentClient.postMessage({
				channel: 'load-resource',
				path: requestUrlComponents.path,
			});
		}
	}
	return notFound();
}
