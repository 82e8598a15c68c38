// One report per main-window load of what the web engine draws with.
import { controlPost } from '$lib/api/control';

interface GpuLike {
	requestAdapter(): Promise<unknown>;
}

export function webglRenderer(doc: Document): string {
	try {
		const canvas = doc.createElement('canvas');
		const gl = (canvas.getContext('webgl') ?? canvas.getContext('experimental-webgl')) as WebGLRenderingContext | null;
		if (!gl) return 'none (no WebGL context)';
		const debug = gl.getExtension('WEBGL_debug_renderer_info');
		const name = String(gl.getParameter(debug ? debug.UNMASKED_RENDERER_WEBGL : gl.RENDERER) ?? '');
		gl.getExtension('WEBGL_lose_context')?.loseContext();
		return [...name].slice(0, 120).join('');
	} catch {
		return 'none (no WebGL context)';
	}
}

export async function webgpuPresent(nav: Navigator, timeoutMs = 3000): Promise<boolean> {
	const gpu = (nav as Navigator & { gpu?: GpuLike }).gpu;
	if (!gpu) return false;
	let timer: ReturnType<typeof setTimeout> | undefined;
	try {
		const adapter = await Promise.race([
			gpu.requestAdapter(),
			new Promise<null>((resolve) => (timer = setTimeout(() => resolve(null), timeoutMs)))
		]);
		return adapter != null;
	} catch {
		return false;
	} finally {
		clearTimeout(timer);
	}
}

export async function reportGpu(doc: Document, nav: Navigator): Promise<void> {
	const webgl_renderer = webglRenderer(doc);
	const webgpu = await webgpuPresent(nav);
	await controlPost('/telemetry/webview-gpu', { webgl_renderer, webgpu });
}
