// GLSL of the art plane, the effect sheet and the shatter tiles, and the masks the effects draw.

export const EFFECT_CODE: Record<string, number> = { burn: 0, melt: 1, vortex: 2, circuit: 3, traceslice: 4 };

const NOISE = /* glsl */ `
float hash(vec2 p) { return fract(sin(dot(p, vec2(127.1, 311.7))) * 43758.5453); }
float noise(vec2 p) {
	vec2 i = floor(p), f = fract(p);
	vec2 u = f * f * (3.0 - 2.0 * f);
	return mix(mix(hash(i), hash(i + vec2(1, 0)), u.x), mix(hash(i + vec2(0, 1)), hash(i + vec2(1, 1)), u.x), u.y);
}
float fbm(vec2 p) { return 0.5 * noise(p) + 0.3 * noise(p * 2.1 + 3.7) + 0.2 * noise(p * 4.3 + 9.1); }
`;

export const PLANE_VERTEX = /* glsl */ `
precision highp float;
attribute vec3 position;
attribute vec2 uv;
uniform mat4 worldViewProjection;
varying vec2 vUV;
void main() { vUV = uv; gl_Position = worldViewProjection * vec4(position, 1.0); }
`;

// The image under a pool of light riding the key light, a slow accent pool and a diagonal sheen.
export const ART_FRAGMENT = /* glsl */ `
precision highp float;
varying vec2 vUV;
uniform sampler2D art;
uniform vec3 accent;
uniform float time;
uniform float sweep;
uniform float opacity;
void main() {
	vec3 c = texture2D(art, vUV).rgb;
	vec2 k = (vUV - vec2(0.5 + sweep * 0.42, 0.62)) * vec2(1.6, 1.0);
	float key = exp(-dot(k, k) * 4.5);
	vec2 w = vUV - vec2(0.5 + 0.32 * sin(time * 0.21), 0.5 + 0.26 * cos(time * 0.17));
	float wander = exp(-dot(w, w) * 7.0);
	float sheen = smoothstep(0.09, 0.0, abs((vUV.x + 1.0 - vUV.y) * 0.5 - (0.5 + sweep * 0.62)));
	vec3 col = c * (0.68 + 0.5 * key) + accent * wander * 0.14 + vec3(sheen * 0.08);
	gl_FragColor = vec4(col, opacity);
}
`;

export const EFFECT_VERTEX = /* glsl */ `
precision highp float;
attribute vec3 position;
attribute vec2 uv;
uniform mat4 worldViewProjection;
uniform float p;
uniform float kind;
varying vec2 vUV;
void main() {
	vec3 pos = position;
	vUV = uv;
	if (kind == 1.0) {
		// The sheet sags around the hole.
		float d = length((uv - vec2(0.5, 0.58)) * vec2(1.6, 1.0));
		pos.y -= p * 0.09 * (1.0 - smoothstep(0.0, 0.9, d));
		pos.z += p * 0.03 * sin(uv.x * 9.0);
	} else if (kind == 2.0) {
		float r = length(pos.xy);
		float a = p * p * 7.0 * (1.2 - r * 0.5);
		pos.xy = mat2(cos(a), sin(a), -sin(a), cos(a)) * pos.xy * (1.0 - 0.8 * p);
		pos.y += p * 0.55;
		pos.z += sin(r * 12.0 - p * 9.0) * 0.05 * p;
	} else if (kind == 3.0) {
		float t = clamp((p - 0.74) / 0.26, 0.0, 1.0);
		pos.x += t * t * t * 3.4;
	}
	gl_Position = worldViewProjection * vec4(pos, 1.0);
}
`;

export const EFFECT_FRAGMENT = /* glsl */ `
precision highp float;
varying vec2 vUV;
uniform sampler2D art;
uniform sampler2D mask;
uniform vec3 accent;
uniform float p;
uniform float kind;
uniform float time;
uniform float pieces;
${NOISE}
vec3 fire(float t) { return mix(vec3(1.0, 0.32, 0.05), vec3(1.0, 0.86, 0.45), t); }
void main() {
	vec2 uv = vUV;
	float n = fbm(uv * vec2(9.0, 6.0));
	vec3 col;
	float alpha = 1.0;
	if (kind == 0.0) {
		float front = (uv.x + 1.0 - uv.y) * 0.5 + (n - 0.5) * 0.22;
		float e = p * 1.3 - front;
		if (e > 0.0) discard;
		col = texture2D(art, uv).rgb;
		col *= mix(0.12, 1.0, smoothstep(-0.16, -0.02, e));
		col += fire(n) * smoothstep(-0.05, 0.0, e) * 0.95;
	} else if (kind == 1.0) {
		vec2 d2 = (uv - vec2(0.5, 0.58)) * vec2(1.6, 1.0);
		float d = length(d2) + (n - 0.5) * 0.12;
		float r = p * 1.15;
		if (d < r) discard;
		float rim = 1.0 - smoothstep(0.0, 0.07, d - r);
		vec2 slump = vec2(0.0, p * 0.12 * (1.0 - smoothstep(r, r + 0.5, d)));
		col = texture2D(art, uv + slump).rgb * (1.0 - rim * 0.85);
		col += fire(n) * smoothstep(0.4, 1.0, rim) * 0.9 * step(0.001, p);
	} else if (kind == 2.0) {
		if (n < p * 1.15 - 0.1) discard;
		col = texture2D(art, uv).rgb + accent * p * 0.4;
		alpha = 1.0 - p * p;
	} else if (kind == 3.0) {
		vec4 m = texture2D(mask, uv);
		float q = p / 0.6;
		col = texture2D(art, uv).rgb;
		if (m.g > 0.3 && m.r < q) {
			if (m.g > 0.75 || m.b > 0.5) {
				float shimmer = p > 0.6 ? 0.85 + 0.25 * sin(time * 9.0 + uv.x * 40.0 + uv.y * 17.0) : 1.0;
				col = vec3(0.86, 0.52, 0.22) * shimmer;
			} else col *= 0.18;
			float head = 1.0 - smoothstep(0.0, 0.012, abs(m.r - q));
			col = mix(col, vec3(1.0, 0.97, 0.9), head * step(q, 1.0));
		}
	} else {
		vec4 m = texture2D(mask, uv);
		float q = p / 0.55;
		col = texture2D(art, uv).rgb;
		if (m.b > 0.5) {
			if (m.r < q) {
				float head = 1.0 - smoothstep(0.0, 0.04, q - m.r);
				if (head < 0.05) discard;
				col = mix(vec3(0.1, 0.95, 0.85), vec3(1.0), head * head);
			}
		} else if (p > 0.55) {
			float k = floor(m.g * (pieces + 1.0) + 0.5) - 1.0;
			float start = 0.55 + 0.38 * k / max(pieces, 1.0);
			float t = clamp((p - start) / 0.1, 0.0, 1.0);
			if (n < t * 1.2 - 0.1) discard;
			col += vec3(0.1, 0.9, 0.8) * (1.0 - smoothstep(0.0, 0.5, abs(t - 0.25) * 2.0)) * step(0.001, t);
			alpha = 1.0 - t;
		}
	}
	gl_FragColor = vec4(col, alpha);
}
`;

// Tiles of a 12 × 8 grid, each flying from its place by its own offset and spin.
export const TILE_VERTEX = /* glsl */ `
precision highp float;
attribute vec3 position;
attribute vec2 uv;
attribute vec3 center;
attribute vec4 rnd;
uniform mat4 worldViewProjection;
uniform float p;
varying vec2 vUV;
varying float vFade;
void main() {
	vec3 local = position - center;
	float a = rnd.w * p;
	vec3 axis = normalize(vec3(rnd.y, rnd.x, 0.6));
	float c = cos(a), s = sin(a);
	local = local * c + cross(axis, local) * s + axis * dot(axis, local) * (1.0 - c);
	vec3 pos = center + local + rnd.xyz * p * p;
	vUV = uv;
	vFade = 1.0 - smoothstep(0.6, 1.0, p);
	gl_Position = worldViewProjection * vec4(pos, 1.0);
}
`;

export const TILE_FRAGMENT = /* glsl */ `
precision highp float;
varying vec2 vUV;
varying float vFade;
uniform sampler2D art;
void main() { gl_FragColor = vec4(texture2D(art, vUV).rgb, vFade); }
`;

export const MASK_W = 512;
export const MASK_H = 320;

type Pt = [number, number];
const DIRS: Pt[] = [
	[1, 0],
	[1, 1],
	[0, 1],
	[-1, 1],
	[-1, 0],
	[-1, -1],
	[0, -1],
	[1, -1]
];

/**
 * A routed net for the circuit exit: 15 traces of 5 to 16 straight runs in the eight compass
 * directions, runs of 14, 28 or 42 px, pads at both ends. Red is the time the laser reaches a
 * pixel (0..1 over the whole net), green 255 on copper and 128 in the groove, blue 255 on pads.
 */
export function drawCircuitMask(ctx: CanvasRenderingContext2D, random: () => number = Math.random): void {
	ctx.fillStyle = '#000';
	ctx.fillRect(0, 0, MASK_W, MASK_H);
	const traces: Pt[][] = [];
	for (let t = 0; t < 15; t++) {
		let at: Pt = [20 + random() * (MASK_W - 40), 20 + random() * (MASK_H - 40)];
		let dir = Math.floor(random() * 8);
		const pts: Pt[] = [at];
		const runs = 5 + Math.floor(random() * 12);
		for (let r = 0; r < runs; r++) {
			for (let tries = 0; tries < 8; tries++) {
				const len = 14 * (1 + Math.floor(random() * 3));
				const [dx, dy] = DIRS[dir];
				const scale = dx && dy ? len / Math.SQRT2 : len;
				const next: Pt = [at[0] + dx * scale, at[1] + dy * scale];
				if (next[0] > 8 && next[0] < MASK_W - 8 && next[1] > 8 && next[1] < MASK_H - 8) {
					pts.push(next);
					at = next;
					break;
				}
				dir = (dir + 3 + Math.floor(random() * 3)) % 8;
			}
			dir = (dir + [7, 0, 1][Math.floor(random() * 3)]) % 8;
		}
		traces.push(pts);
	}
	const segLen = (a: Pt, b: Pt) => Math.hypot(b[0] - a[0], b[1] - a[1]);
	const total = traces.reduce((s, pts) => s + pts.slice(1).reduce((q, b, k) => q + segLen(pts[k], b), 0), 0) || 1;
	const channel = (t: number, g: number, b = 0) => `rgb(${Math.round(Math.min(1, t) * 255)},${g},${b})`;
	ctx.lineCap = 'round';
	for (const [width, green] of [
		[7, 128],
		[2.5, 255]
	]) {
		let done = 0;
		for (const pts of traces) {
			for (let k = 1; k < pts.length; k++) {
				const a = pts[k - 1];
				const b = pts[k];
				const l = segLen(a, b);
				const g = ctx.createLinearGradient(a[0], a[1], b[0], b[1]);
				g.addColorStop(0, channel(done / total, green));
				g.addColorStop(1, channel((done + l) / total, green));
				ctx.strokeStyle = g;
				ctx.lineWidth = width;
				ctx.beginPath();
				ctx.moveTo(a[0], a[1]);
				ctx.lineTo(b[0], b[1]);
				ctx.stroke();
				done += l;
			}
		}
	}
	let done = 0;
	for (const pts of traces) {
		const start = done;
		done += pts.slice(1).reduce((q, b, k) => q + segLen(pts[k], b), 0);
		for (const [pt, t] of [
			[pts[0], start / total],
			[pts[pts.length - 1], done / total]
		] as [Pt, number][]) {
			ctx.fillStyle = channel(t, 255, 255);
			ctx.beginPath();
			ctx.arc(pt[0], pt[1], 4.5, 0, Math.PI * 2);
			ctx.fill();
		}
	}
}

export interface SliceMask {
	pieces: number;
	/** Centre of each piece, in mask pixels, left to right. */
	centres: Pt[];
}

/**
 * Cuts for the trace-slice exit: three or four cuts running in from the edges, turning in steps
 * of 45° and keeping 13 px from each other. Blue 255 and red (the time the beam passes) on the
 * cuts; elsewhere green names the piece, (k + 1) / (n + 1) with pieces ordered left to right. A
 * cut that leaves fewer than four pieces is redrawn, up to six more times.
 */
export function drawSliceMask(ctx: CanvasRenderingContext2D, random: () => number = Math.random): SliceMask {
	let best: { data: ImageData; mask: SliceMask } | null = null;
	for (let attempt = 0; attempt < 7; attempt++) {
		const made = sliceOnce(ctx, random);
		if (!best || made.mask.pieces > best.mask.pieces) best = made;
		if (made.mask.pieces >= 4) break;
	}
	ctx.putImageData(best!.data, 0, 0);
	return best!.mask;
}

function sliceOnce(ctx: CanvasRenderingContext2D, random: () => number): { data: ImageData; mask: SliceMask } {
	const W = MASK_W;
	const H = MASK_H;
	const cuts: Pt[][] = [];
	const count = 3 + Math.floor(random() * 2);
	const near = (p: Pt) => cuts.some((c) => c.some((q) => Math.hypot(q[0] - p[0], q[1] - p[1]) < 13));
	for (let c = 0; c < count; c++) {
		const edge = Math.floor(random() * 4);
		const along = 0.15 + random() * 0.7;
		let at: Pt = edge === 0 ? [along * W, 0] : edge === 1 ? [W, along * H] : edge === 2 ? [along * W, H] : [0, along * H];
		let dir = [2, 4, 6, 0][edge];
		const pts: Pt[] = [at];
		for (let step = 0; step < 200; step++) {
			if (random() < 0.12) dir = (dir + (random() < 0.5 ? 1 : 7)) % 8;
			const [dx, dy] = DIRS[dir];
			const next: Pt = [at[0] + dx * 6, at[1] + dy * 6];
			if (near(next)) {
				dir = (dir + (random() < 0.5 ? 1 : 7)) % 8;
				continue;
			}
			pts.push(next);
			at = next;
			if (next[0] <= 0 || next[0] >= W || next[1] <= 0 || next[1] >= H) break;
		}
		cuts.push(pts);
	}
	// Red: the time the beam passes, every cut running at once from its edge.
	ctx.fillStyle = '#000';
	ctx.fillRect(0, 0, W, H);
	ctx.lineWidth = 3;
	ctx.lineCap = 'round';
	for (const pts of cuts) {
		for (let k = 1; k < pts.length; k++) {
			const v = Math.round((k / pts.length) * 254) + 1;
			ctx.strokeStyle = `rgb(${v},0,255)`;
			ctx.beginPath();
			ctx.moveTo(pts[k - 1][0], pts[k - 1][1]);
			ctx.lineTo(pts[k][0], pts[k][1]);
			ctx.stroke();
		}
	}
	const img = ctx.getImageData(0, 0, W, H);
	const d = img.data;
	const label = new Int32Array(W * H).fill(-1);
	const wall = (i: number) => d[i * 4 + 2] > 127;
	const sizes: number[] = [];
	const sums: Pt[] = [];
	const stack: number[] = [];
	for (let s = 0; s < W * H; s++) {
		if (wall(s) || label[s] >= 0) continue;
		const id = sizes.length;
		sizes.push(0);
		sums.push([0, 0]);
		label[s] = id;
		stack.push(s);
		while (stack.length) {
			const i = stack.pop()!;
			const x = i % W;
			const y = (i - x) / W;
			sizes[id]++;
			sums[id][0] += x;
			sums[id][1] += y;
			for (const j of [x > 0 ? i - 1 : -1, x < W - 1 ? i + 1 : -1, y > 0 ? i - W : -1, y < H - 1 ? i + W : -1]) {
				if (j >= 0 && label[j] < 0 && !wall(j)) {
					label[j] = id;
					stack.push(j);
				}
			}
		}
	}
	// Slivers are not pieces: they go with the first piece.
	const real = sizes.map((n, id) => ({ id, n, c: [sums[id][0] / n, sums[id][1] / n] as Pt })).filter((r) => r.n >= 600);
	real.sort((a, b) => a.c[0] - b.c[0]);
	const order = new Map(real.map((r, k) => [r.id, k]));
	const n = Math.max(1, real.length);
	for (let i = 0; i < W * H; i++) {
		if (wall(i)) {
			d[i * 4 + 1] = 0;
			d[i * 4 + 3] = 255;
			continue;
		}
		const k = order.get(label[i]) ?? 0;
		d[i * 4] = 0;
		d[i * 4 + 1] = Math.round(((k + 1) / (n + 1)) * 255);
		d[i * 4 + 2] = 0;
		d[i * 4 + 3] = 255;
	}
	return { data: img, mask: { pieces: real.length, centres: real.map((r) => r.c) } };
}
