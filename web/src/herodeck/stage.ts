// The deck's 3D stage: one engine, two slab rigs that take turns, the key light's sweep, dust in
// its beam, the exit and entrance effects. Only the engine modules it uses are imported.
import { Engine } from '@babylonjs/core/Engines/engine';
import { Scene } from '@babylonjs/core/scene';
import { ArcRotateCamera } from '@babylonjs/core/Cameras/arcRotateCamera';
import { SpotLight } from '@babylonjs/core/Lights/spotLight';
import { DirectionalLight } from '@babylonjs/core/Lights/directionalLight';
import { HemisphericLight } from '@babylonjs/core/Lights/hemisphericLight';
import { Vector3 } from '@babylonjs/core/Maths/math.vector';
import { Color3, Color4 } from '@babylonjs/core/Maths/math.color';
import { Mesh } from '@babylonjs/core/Meshes/mesh';
import { VertexData } from '@babylonjs/core/Meshes/mesh.vertexData';
import { TransformNode } from '@babylonjs/core/Meshes/transformNode';
import { CreateBox } from '@babylonjs/core/Meshes/Builders/boxBuilder';
import { StandardMaterial } from '@babylonjs/core/Materials/standardMaterial';
import { ShaderMaterial } from '@babylonjs/core/Materials/shaderMaterial';
import { Texture } from '@babylonjs/core/Materials/Textures/texture';
import { DynamicTexture } from '@babylonjs/core/Materials/Textures/dynamicTexture';
import { ParticleSystem } from '@babylonjs/core/Particles/particleSystem';
import '@babylonjs/core/Particles/particleSystemComponent';
import { Constants } from '@babylonjs/core/Engines/constants';
import type { EntranceKind, ExitKind } from './timing';
import { SLAB, TIMING, ZOOM_LIMITS, clamp01, easeIn, easeOut, effectMs, restDistance, reversedEffect } from './timing';
import {
	ART_FRAGMENT,
	EFFECT_CODE,
	EFFECT_FRAGMENT,
	EFFECT_VERTEX,
	MASK_H,
	MASK_W,
	PLANE_VERTEX,
	TILE_FRAGMENT,
	TILE_VERTEX,
	drawCircuitMask,
	drawSliceMask
} from './shaders';

export interface StageApp {
	slug: string;
	accent: string;
	img: string | null;
}

interface Pose {
	pos: Vector3;
	rot: Vector3;
	scale: number;
}
const REST: Pose = { pos: Vector3.Zero(), rot: Vector3.Zero(), scale: 1 };

interface Tween {
	from: Pose;
	to: Pose;
	start: number;
	ms: number;
	ease: (t: number) => number;
	done?: () => void;
}

interface Job {
	kind: string;
	start: number;
	ms: number;
	reverse: boolean;
	held: number | null;
	done?: () => void;
	/** Pieces of the trace-slice mask, for the debris. */
	slice?: { pieces: number; centres: [number, number][]; shed: number };
}

interface Rig {
	root: TransformNode;
	drift: TransformNode;
	box: Mesh;
	art: Mesh;
	artMat: ShaderMaterial;
	fx: Mesh;
	fxMat: ShaderMaterial;
	tiles: Mesh;
	tileMat: ShaderMaterial;
	mirrorRoot: TransformNode;
	mirrorDrift: TransformNode;
	refl: Mesh;
	reflMat: StandardMaterial;
	boxMat: StandardMaterial;
	mask: DynamicTexture;
	phase: number;
	arrivedAt: number;
	visible: boolean;
	tween: Tween | null;
	job: Job | null;
	texture: Texture | null;
}

const hex = (c: string) => Color3.FromHexString(/^#[0-9a-f]{6}$/i.test(c) ? c : '#888888');

/** A sheet of w × h in the x-y plane, facing the camera (+z), u running as the camera sees it. */
function gridData(w: number, h: number, nx: number, ny: number): VertexData {
	const positions: number[] = [];
	const uvs: number[] = [];
	const indices: number[] = [];
	for (let j = 0; j <= ny; j++) {
		for (let i = 0; i <= nx; i++) {
			const u = i / nx;
			const v = j / ny;
			// Seen from +z in a left-handed scene, the right of the picture is towards −x.
			positions.push((0.5 - u) * w, (v - 0.5) * h, 0);
			uvs.push(u, v);
		}
	}
	for (let j = 0; j < ny; j++) {
		for (let i = 0; i < nx; i++) {
			const a = j * (nx + 1) + i;
			indices.push(a, a + 1, a + nx + 2, a, a + nx + 2, a + nx + 1);
		}
	}
	const data = new VertexData();
	data.positions = positions;
	data.uvs = uvs;
	data.indices = indices;
	return data;
}

/** 12 × 8 tiles with their centres and a random flight each (always leftwards, mostly up). */
function tileMesh(name: string, scene: Scene, random: () => number): Mesh {
	const nx = 12;
	const ny = 8;
	const positions: number[] = [];
	const uvs: number[] = [];
	const centres: number[] = [];
	const rnd: number[] = [];
	const indices: number[] = [];
	for (let j = 0; j < ny; j++) {
		for (let i = 0; i < nx; i++) {
			const u0 = i / nx;
			const u1 = (i + 1) / nx;
			const v0 = j / ny;
			const v1 = (j + 1) / ny;
			const cx = (0.5 - (u0 + u1) / 2) * SLAB.w;
			const cy = ((v0 + v1) / 2 - 0.5) * SLAB.h;
			// Left on screen is +x here.
			const flight = [0.6 + random() * 1.6, -0.3 + random() * 1.6, -0.5 + random() * 1.0, (random() - 0.5) * 14];
			const base = positions.length / 3;
			for (const [u, v] of [
				[u0, v0],
				[u1, v0],
				[u1, v1],
				[u0, v1]
			]) {
				positions.push((0.5 - u) * SLAB.w, (v - 0.5) * SLAB.h, 0);
				uvs.push(u, v);
				centres.push(cx, cy, 0);
				rnd.push(...flight);
			}
			indices.push(base, base + 1, base + 2, base, base + 2, base + 3);
		}
	}
	const mesh = new Mesh(name, scene);
	const data = new VertexData();
	data.positions = positions;
	data.uvs = uvs;
	data.indices = indices;
	data.applyToMesh(mesh);
	mesh.setVerticesData('center', centres, false, 3);
	mesh.setVerticesData('rnd', rnd, false, 4);
	return mesh;
}

function softDot(scene: Scene, name: string, size: number, stops: [number, string][]): DynamicTexture {
	const tex = new DynamicTexture(name, { width: size, height: size }, scene, false);
	const ctx = tex.getContext() as unknown as CanvasRenderingContext2D;
	const g = ctx.createRadialGradient(size / 2, size / 2, 0, size / 2, size / 2, size / 2);
	for (const [at, colour] of stops) g.addColorStop(at, colour);
	ctx.fillStyle = g;
	ctx.fillRect(0, 0, size, size);
	tex.hasAlpha = true;
	tex.update(false);
	return tex;
}

export interface StageInput {
	dragX: number;
	dragY: number;
	dragging: boolean;
}

export class Stage {
	readonly engine: Engine;
	readonly scene: Scene;
	readonly camera: ArcRotateCamera;
	frames = 0;
	running = false;
	private readonly key: SpotLight;
	private readonly rim: DirectionalLight;
	private readonly poolMat: StandardMaterial;
	private readonly rigs: [Rig, Rig];
	private readonly dust: ParticleSystem;
	private readonly burst: ParticleSystem;
	private readonly embers: ParticleSystem;
	private readonly debris: ParticleSystem;
	private readonly textures = new Map<string, Texture>();
	private readonly t0 = performance.now();
	private last = performance.now();
	private sweepStart = performance.now();
	private rest = 2.4;
	private spring: Record<'x' | 'vx' | 'y' | 'vy' | 'zoom' | 'vzoom' | 'tx' | 'vtx' | 'ty' | 'vty', number> = { x: 0, vx: 0, y: 0, vy: 0, zoom: 1, vzoom: 0, tx: 0, vtx: 0, ty: SLAB.targetY, vty: 0 };
	private zoomedAt = 0;
	private emberUntil = 0;
	private fps = 0;
	private readonly random: () => number;
	onFrame: ((now: number) => void) | null = null;

	constructor(
		canvas: HTMLCanvasElement,
		private readonly input: StageInput,
		private readonly reducedMotion: boolean,
		random: () => number = Math.random
	) {
		this.random = random;
		this.engine = new Engine(
			canvas,
			true,
			{
				alpha: true,
				stencil: true,
				premultipliedAlpha: false,
				preserveDrawingBuffer: true,
				powerPreference: 'high-performance',
				antialias: true
			},
			false
		);
		this.engine.setHardwareScalingLevel(1 / Math.min(window.devicePixelRatio || 1, 2));
		const scene = new Scene(this.engine);
		this.scene = scene;
		// The deck handles its own pointer; the scene never picks.
		scene.detachControl();
		scene.skipPointerMovePicking = true;
		scene.clearColor = new Color4(0, 0, 0, 0);
		scene.imageProcessingConfiguration.toneMappingEnabled = false;
		scene.imageProcessingConfiguration.contrast = 1.12;
		scene.imageProcessingConfiguration.exposure = 1;

		const camera = new ArcRotateCamera('cam', SLAB.alpha, SLAB.beta, 2.4, new Vector3(0, SLAB.targetY, 0), scene);
		camera.fov = SLAB.fov;
		camera.minZ = 0.05;
		camera.maxZ = 40;
		camera.inputs.clear();
		this.camera = camera;

		const key = new SpotLight('key', new Vector3(-2.4, 2.4, 2.6), new Vector3(0.6, -0.6, -0.7).normalize(), 1.05, 14, scene);
		key.intensity = 2.2;
		key.specular = new Color3(1, 1, 1);
		this.key = key;
		const rim = new DirectionalLight('rim', new Vector3(0.45, -0.12, 1), scene);
		rim.position = new Vector3(-1.5, 0.7, -2.3);
		rim.intensity = 1.5;
		this.rim = rim;
		const fill = new HemisphericLight('fill', new Vector3(0, 1, 0), scene);
		fill.intensity = 0.34;
		fill.groundColor = new Color3(0.02, 0.03, 0.04);

		const pool = new Mesh('pool', scene);
		const poolData = gridData(3.4, 3.4, 1, 1);
		poolData.applyToMesh(pool);
		pool.rotation.x = Math.PI / 2;
		pool.position.y = SLAB.floorY;
		const poolMat = new StandardMaterial('pool', scene);
		poolMat.disableLighting = true;
		poolMat.backFaceCulling = false;
		poolMat.emissiveTexture = softDot(scene, 'poolTex', 256, [
			[0, 'rgba(255,255,255,0.85)'],
			[0.45, 'rgba(255,255,255,0.25)'],
			[1, 'rgba(255,255,255,0)']
		]);
		poolMat.opacityTexture = poolMat.emissiveTexture;
		poolMat.alphaMode = Constants.ALPHA_ADD;
		poolMat.diffuseColor = Color3.Black();
		pool.material = poolMat;
		this.poolMat = poolMat;

		this.rigs = [this.makeRig(0), this.makeRig(1)];

		const dot = softDot(scene, 'dot', 64, [
			[0, 'rgba(255,255,255,1)'],
			[0.35, 'rgba(255,255,255,0.5)'],
			[1, 'rgba(255,255,255,0)']
		]);
		const ps = (name: string, capacity: number) => {
			const p = new ParticleSystem(name, capacity, scene);
			p.particleTexture = dot;
			p.blendMode = ParticleSystem.BLENDMODE_ADD;
			p.emitRate = 0;
			return p;
		};
		this.dust = ps('dust', 1400);
		this.dust.emitter = new Vector3(0, 0, 0);
		this.dust.createBoxEmitter(new Vector3(-0.02, 0.02, -0.02), new Vector3(0.02, 0.06, 0.02), new Vector3(-2, -0.6, -0.4), new Vector3(2, 1.4, 1.6));
		this.dust.color1 = new Color4(1, 0.9, 0.75, 0.22);
		this.dust.color2 = new Color4(0.7, 0.85, 1, 0.18);
		this.dust.colorDead = new Color4(0, 0, 0, 0);
		this.dust.minSize = 0.006;
		this.dust.maxSize = 0.016;
		this.dust.minLifeTime = 9;
		this.dust.maxLifeTime = 20;
		this.dust.minEmitPower = 0.2;
		this.dust.maxEmitPower = 0.5;
		this.dust.emitRate = 26;
		this.dust.preWarmCycles = 200;

		this.burst = ps('burst', 900);
		this.burst.emitter = new Vector3(0, 0, 0);
		this.burst.createSphereEmitter(0.5, 1);
		this.burst.color1 = new Color4(1, 1, 1, 1);
		this.burst.colorDead = new Color4(0, 0, 0, 0);
		this.burst.minSize = 0.012;
		this.burst.maxSize = 0.04;
		this.burst.minLifeTime = 0.5;
		this.burst.maxLifeTime = 1.3;
		this.burst.minEmitPower = 0.6;
		this.burst.maxEmitPower = 1.8;
		this.burst.targetStopDuration = 0;

		this.embers = ps('embers', 600);
		this.embers.emitter = new Vector3(0, 0, 0.03);
		this.embers.createBoxEmitter(new Vector3(-0.1, -0.3, 0.05), new Vector3(0.1, -0.05, 0.2), new Vector3(-0.8, -0.5, 0), new Vector3(0.8, 0.5, 0));
		this.embers.color1 = new Color4(1, 0.55, 0.12, 1);
		this.embers.color2 = new Color4(1, 0.32, 0.05, 1);
		this.embers.colorDead = new Color4(0.2, 0.02, 0, 0);
		this.embers.minSize = 0.008;
		this.embers.maxSize = 0.022;
		this.embers.minLifeTime = 0.8;
		this.embers.maxLifeTime = 2;
		this.embers.minEmitPower = 0.1;
		this.embers.maxEmitPower = 0.3;
		this.embers.gravity = new Vector3(0, -0.25, 0);

		this.debris = ps('debris', 6000);
		this.debris.emitter = new Vector3(0, 0, 0.03);
		this.debris.createBoxEmitter(new Vector3(-0.2, -1, -0.1), new Vector3(0.2, -0.3, 0.2), new Vector3(-0.08, -0.06, 0), new Vector3(0.08, 0.06, 0));
		this.debris.colorDead = new Color4(0, 0, 0, 0);
		this.debris.minSize = 0.01;
		this.debris.maxSize = 0.028;
		this.debris.minLifeTime = 0.6;
		this.debris.maxLifeTime = 1.4;
		this.debris.minEmitPower = 0.3;
		this.debris.maxEmitPower = 0.9;
		this.debris.gravity = new Vector3(0, -2.4, 0);

		for (const p of [this.dust, this.burst, this.embers, this.debris]) p.start();
		scene.registerBeforeRender(() => this.step());
	}

	private makeRig(n: number): Rig {
		const scene = this.scene;
		const root = new TransformNode(`rig${n}`, scene);
		const drift = new TransformNode(`drift${n}`, scene);
		drift.parent = root;
		const box = CreateBox(`slab${n}`, { width: SLAB.w + 0.02, height: SLAB.h + 0.02, depth: SLAB.d }, scene);
		box.parent = drift;
		const boxMat = new StandardMaterial(`slab${n}`, scene);
		boxMat.diffuseColor = new Color3(0.02, 0.02, 0.025);
		boxMat.specularPower = 96;
		box.material = boxMat;

		const art = new Mesh(`art${n}`, scene);
		gridData(SLAB.w, SLAB.h, 1, 1).applyToMesh(art);
		art.parent = drift;
		art.position.z = SLAB.d / 2 + 0.002;
		const shader = (name: string, vertex: string, fragment: string, uniforms: string[], samplers: string[], attributes = ['position', 'uv']) => {
			const m = new ShaderMaterial(name, scene, { vertexSource: vertex, fragmentSource: fragment }, {
				attributes,
				uniforms: ['worldViewProjection', ...uniforms],
				samplers,
				needAlphaBlending: true
			});
			m.backFaceCulling = false;
			return m;
		};
		const artMat = shader(`art${n}`, PLANE_VERTEX, ART_FRAGMENT, ['accent', 'time', 'sweep', 'opacity'], ['art']);
		artMat.setFloat('opacity', 1);
		art.material = artMat;

		const fx = new Mesh(`fx${n}`, scene);
		gridData(SLAB.w, SLAB.h, 40, 25).applyToMesh(fx);
		fx.parent = drift;
		fx.position.z = SLAB.d / 2 + 0.003;
		const fxMat = shader(`fx${n}`, EFFECT_VERTEX, EFFECT_FRAGMENT, ['accent', 'p', 'kind', 'time', 'pieces'], ['art', 'mask']);
		fx.material = fxMat;
		fx.isVisible = false;
		const mask = new DynamicTexture(`mask${n}`, { width: MASK_W, height: MASK_H }, scene, false, Texture.NEAREST_SAMPLINGMODE);
		mask.wrapU = mask.wrapV = Texture.CLAMP_ADDRESSMODE;
		// A texture never uploaded keeps the material from drawing, whatever the effect.
		mask.update(true);
		fxMat.setTexture('mask', mask);

		const tiles = tileMesh(`tiles${n}`, scene, this.random);
		tiles.parent = drift;
		tiles.position.z = SLAB.d / 2 + 0.003;
		const tileMat = shader(`tiles${n}`, TILE_VERTEX, TILE_FRAGMENT, ['p'], ['art'], ['position', 'uv', 'center', 'rnd']);
		tiles.material = tileMat;
		tiles.isVisible = false;

		// The reflection: the same rig mirrored about the floor.
		const mirror = new TransformNode(`mirror${n}`, scene);
		mirror.position.y = 2 * SLAB.floorY;
		mirror.scaling.y = -1;
		const mirrorRoot = new TransformNode(`mirrorRoot${n}`, scene);
		mirrorRoot.parent = mirror;
		const mirrorDrift = new TransformNode(`mirrorDrift${n}`, scene);
		mirrorDrift.parent = mirrorRoot;
		const refl = new Mesh(`refl${n}`, scene);
		gridData(SLAB.w, SLAB.h, 1, 1).applyToMesh(refl);
		refl.parent = mirrorDrift;
		refl.position.z = SLAB.d / 2;
		const reflMat = new StandardMaterial(`refl${n}`, scene);
		reflMat.disableLighting = true;
		reflMat.backFaceCulling = false;
		reflMat.alpha = 0.26;
		reflMat.diffuseColor = Color3.Black();
		refl.material = reflMat;

		const rig: Rig = {
			root,
			drift,
			box,
			art,
			artMat,
			fx,
			fxMat,
			tiles,
			tileMat,
			mirrorRoot,
			mirrorDrift,
			refl,
			reflMat,
			boxMat,
			mask,
			phase: 0,
			arrivedAt: 0,
			visible: false,
			tween: null,
			job: null,
			texture: null
		};
		this.setVisible(rig, false);
		return rig;
	}

	private setVisible(rig: Rig, on: boolean, slabToo = on): void {
		rig.visible = on;
		rig.box.isVisible = slabToo;
		rig.art.isVisible = slabToo;
		rig.refl.isVisible = on;
		if (!on) {
			rig.fx.isVisible = false;
			rig.tiles.isVisible = false;
		}
	}

	private textureFor(app: StageApp): Texture | null {
		if (!app.img) return null;
		let tex = this.textures.get(app.slug);
		if (!tex) {
			tex = new Texture(app.img, this.scene, { invertY: true, samplingMode: Texture.TRILINEAR_SAMPLINGMODE, mimeType: 'image/png' });
			tex.anisotropicFilteringLevel = 8;
			tex.wrapU = tex.wrapV = Texture.CLAMP_ADDRESSMODE;
			this.textures.set(app.slug, tex);
		}
		return tex;
	}

	/** A new image for an app: its texture is made again on next use. */
	dropTexture(slug: string): void {
		this.textures.get(slug)?.dispose();
		this.textures.delete(slug);
	}

	/** Puts the app on the slot's rig, at rest, its drift phase from its place in the list. */
	setApp(slot: number, app: StageApp, index: number, count: number): void {
		const rig = this.rigs[slot];
		const tex = this.textureFor(app);
		rig.texture = tex;
		const accent = hex(app.accent);
		for (const m of [rig.artMat, rig.fxMat, rig.tileMat]) {
			if (tex) m.setTexture('art', tex);
			m.setColor3('accent', accent);
		}
		rig.reflMat.emissiveTexture = tex;
		rig.boxMat.specularColor = accent.scale(1.25).add(new Color3(0.3, 0.3, 0.3));
		this.rim.diffuse = accent;
		this.poolMat.emissiveColor = accent;
		this.burst.color2 = new Color4(accent.r, accent.g, accent.b, 1);
		this.debris.color1 = new Color4(accent.r, accent.g, accent.b, 1);
		this.debris.color2 = new Color4(accent.r * 0.6, accent.g * 0.6, accent.b * 0.6, 1);
		rig.job = null;
		rig.tween = null;
		this.pose(rig, REST);
		rig.phase = (index % Math.max(1, count)) * 1.37;
		rig.arrivedAt = performance.now();
		this.sweepStart = performance.now();
	}

	private pose(rig: Rig, p: Pose): void {
		rig.root.position.copyFrom(p.pos);
		rig.root.rotation.copyFrom(p.rot);
		rig.root.scaling.setAll(p.scale);
	}

	private tween(rig: Rig, from: Pose, to: Pose, ms: number, ease: (t: number) => number, done?: () => void): void {
		rig.tween = { from, to, start: performance.now(), ms, ease, done };
		this.pose(rig, from);
	}

	/** The slot's rig arrives with this entrance. */
	enter(slot: number, kind: EntranceKind): void {
		const rig = this.rigs[slot];
		if (this.reducedMotion) {
			this.setVisible(rig, true);
			return;
		}
		const reversed = reversedEffect(kind);
		if (reversed) {
			this.setVisible(rig, true, false);
			this.runJob(rig, reversed.kind, reversed.ms, true, () => this.setVisible(rig, true));
			return;
		}
		this.setVisible(rig, true);
		const from: Pose =
			kind === 'deal'
				? { pos: new Vector3(2.5, 0.55, 1), rot: new Vector3(0, 0.55, -0.5), scale: 1 }
				: kind === 'glide'
					? { pos: new Vector3(0, 2, 0.9), rot: new Vector3(0.78, 0, 0), scale: 1 }
					: { pos: new Vector3(0, -1.7, -0.7), rot: new Vector3(0.18, 0, 0), scale: 0.88 };
		this.tween(rig, from, REST, TIMING.entranceMs, easeOut);
	}

	/** The slot's rig leaves; `done` when it is gone. */
	exit(slot: number, kind: ExitKind): void {
		const rig = this.rigs[slot];
		const now = performance.now();
		const at: Pose = { pos: rig.root.position.clone(), rot: rig.root.rotation.clone(), scale: rig.root.scaling.x };
		if (this.reducedMotion) {
			this.setVisible(rig, false);
			return;
		}
		if (kind === 'none') {
			this.tween(rig, at, { ...at, scale: at.scale * 0.985 }, 100, (t) => t);
			setTimeout(() => this.setVisible(rig, false), 150);
			return;
		}
		if (kind === 'slide') {
			this.tween(rig, at, { pos: new Vector3(0, 1.9, 0.8), rot: new Vector3(-0.16, 0, 0), scale: 0.94 }, 700, easeIn, () =>
				setTimeout(() => this.setVisible(rig, false), 30)
			);
			return;
		}
		rig.tween = null;
		if (kind === 'vortex') {
			(this.burst.emitter as Vector3).copyFrom(rig.root.position);
			this.burst.manualEmitCount = 120;
		}
		if (kind === 'burn' || kind === 'melt') {
			this.emberUntil = now + effectMs(kind);
			(this.embers.emitter as Vector3).set(rig.root.position.x, rig.root.position.y, rig.root.position.z + 0.03);
		}
		this.runJob(rig, kind, effectMs(kind), false, () => this.setVisible(rig, false));
	}

	private runJob(rig: Rig, kind: string, ms: number, reverse: boolean, done?: () => void): Job {
		const job: Job = { kind, start: performance.now(), ms, reverse, held: null, done };
		rig.box.isVisible = false;
		rig.art.isVisible = false;
		rig.refl.isVisible = false;
		if (kind === 'shatter') {
			rig.tiles.isVisible = true;
			rig.tileMat.setFloat('p', reverse ? 1 : 0);
		} else {
			rig.fx.isVisible = true;
			rig.fxMat.setFloat('kind', EFFECT_CODE[kind] ?? 0);
			rig.fxMat.setFloat('p', reverse ? 1 : 0);
			const ctx = rig.mask.getContext() as unknown as CanvasRenderingContext2D;
			if (kind === 'circuit') drawCircuitMask(ctx, this.random);
			if (kind === 'traceslice') {
				const made = drawSliceMask(ctx, this.random);
				job.slice = { ...made, shed: -1 };
				rig.fxMat.setFloat('pieces', made.pieces);
			}
			if (kind === 'circuit' || kind === 'traceslice') rig.mask.update(true);
		}
		rig.job = job;
		return job;
	}

	/** Freezes the slot's rig in an exit effect at this progress. */
	hold(slot: number, kind: string, progress: number): void {
		const rig = this.rigs[slot];
		rig.tween = null;
		this.pose(rig, REST);
		rig.visible = true;
		const job = this.runJob(rig, kind === 'slide' || kind === 'none' || kind === 'random' ? 'burn' : kind, 1, false);
		job.held = clamp01(progress);
	}

	/** Ends a held effect and shows the slab again. */
	release(slot: number): void {
		const rig = this.rigs[slot];
		rig.job = null;
		rig.fx.isVisible = false;
		rig.tiles.isVisible = false;
		this.setVisible(rig, true);
	}

	hide(slot: number): void {
		const rig = this.rigs[slot];
		rig.job = null;
		rig.tween = null;
		this.setVisible(rig, false);
	}

	/** The camera's rest distance and zoom limits for this aspect ratio. */
	resize(): void {
		this.engine.resize();
		const aspect = this.engine.getRenderWidth() / Math.max(1, this.engine.getRenderHeight());
		this.rest = restDistance(aspect);
		this.camera.lowerRadiusLimit = this.rest * ZOOM_LIMITS.min;
		this.camera.upperRadiusLimit = this.rest * ZOOM_LIMITS.max;
	}

	/** A wheel step or pinch: zoom by `factor` of the distance, towards (nx, ny) in −1..1 of the view. */
	zoom(factor: number, nx = 0, ny = 0): void {
		const s = this.spring;
		const before = s.zoom;
		s.zoom = Math.min(ZOOM_LIMITS.max, Math.max(ZOOM_LIMITS.min, s.zoom * factor));
		const moved = 1 - s.zoom / before;
		const half = Math.tan(SLAB.fov / 2) * this.rest * before;
		const aspect = this.engine.getRenderWidth() / Math.max(1, this.engine.getRenderHeight());
		// Towards the pointer: the camera looks along −z, so screen right is −x.
		s.tx -= nx * half * aspect * moved;
		s.ty -= ny * half * moved;
		s.vzoom = 0;
		this.zoomedAt = performance.now();
	}

	start(): void {
		if (this.running) return;
		this.running = true;
		this.last = performance.now();
		this.engine.runRenderLoop(() => {
			this.scene.render();
			if (this.rigs.some((r) => r.visible)) this.frames++;
		});
	}

	stop(): void {
		this.running = false;
		this.engine.stopRenderLoop();
	}

	/** What the preview page's read-out shows. */
	stats(slot: number) {
		const rig = this.rigs[slot];
		return {
			fps: Math.round(this.fps),
			size: [this.engine.getRenderWidth(), this.engine.getRenderHeight()],
			rest: +this.rest.toFixed(3),
			rig: [rig.root.position.asArray(), rig.root.rotation.asArray(), rig.root.scaling.x].flat().map((v) => +v.toFixed(3)),
			running: this.running,
			meshes: this.scene.meshes.length,
			activeMeshes: this.scene.getActiveMeshes().length,
			alpha: +this.camera.alpha.toFixed(3),
			beta: +this.camera.beta.toFixed(3),
			position: this.camera.position.asArray().map((v) => +v.toFixed(3)),
			texture: rig.texture?.name ?? '',
			slabVisible: rig.box.isVisible,
			textureReady: !!rig.texture?.isReady(),
			particles: [this.dust, this.burst, this.embers, this.debris].reduce((s, p) => s + p.getActiveCount(), 0),
			effect: rig.job ? { kind: rig.job.kind, held: rig.job.held } : null
		};
	}

	dispose(): void {
		this.stop();
		for (const t of this.textures.values()) t.dispose();
		this.textures.clear();
		this.scene.dispose();
		this.engine.dispose();
	}

	private step(): void {
		const now = performance.now();
		const dt = Math.min(0.05, (now - this.last) / 1000);
		if (dt > 0) this.fps = this.fps * 0.9 + (1 / Math.max(dt, 1e-3)) * 0.1;
		this.last = now;
		const time = (now - this.t0) / 1000;

		// The key light sweeps across on a 13 s cycle.
		const cycle = (((now - this.sweepStart) / 13000) % 1 + 1) % 1;
		const sweep = -Math.cos(cycle * Math.PI * 2);
		const kx = -sweep * 3.1;
		this.key.position.set(kx, 2.3 + 0.35 * Math.sin(time * 0.9), 2.6);
		this.key.direction = new Vector3(-kx * 0.18, -2.4, -2.6).normalize();
		this.key.intensity = 2 + 0.25 * Math.sin(time * 1.3);

		// The camera sways; drag, zoom and target spring back to rest.
		const s = this.spring;
		const springTo = (x: number, v: number, rest: number): [number, number] => {
			const a = -400 * (x - rest) - 14 * v;
			const nv = v + a * dt;
			return [x + nv * dt, nv];
		};
		if (this.input.dragging) {
			s.x = this.input.dragX;
			s.y = this.input.dragY;
			s.vx = s.vy = 0;
		} else {
			[s.x, s.vx] = springTo(s.x, s.vx, 0);
			[s.y, s.vy] = springTo(s.y, s.vy, 0);
			this.input.dragX = s.x;
			this.input.dragY = s.y;
		}
		if (now - this.zoomedAt > 1500) {
			[s.zoom, s.vzoom] = springTo(s.zoom, s.vzoom, 1);
			[s.tx, s.vtx] = springTo(s.tx, s.vtx, 0);
			[s.ty, s.vty] = springTo(s.ty, s.vty, SLAB.targetY);
		}
		const sway = this.reducedMotion ? 0 : 1;
		this.camera.alpha = SLAB.alpha + 0.075 * Math.sin(time * 0.23) * sway - s.x;
		this.camera.beta = SLAB.beta + 0.035 * Math.sin(time * 0.31) * sway - s.y;
		this.camera.radius = this.rest * s.zoom;
		this.camera.target.set(s.tx, s.ty, 0);

		this.embers.emitRate = now < this.emberUntil ? 130 : 0;
		this.debris.emitRate = 0;

		for (const rig of this.rigs) {
			const art = rig.texture;
			rig.artMat.setFloat('time', time);
			rig.artMat.setFloat('sweep', sweep);
			if (art) rig.artMat.setTexture('art', art);
			if (rig.tween) {
				const tw = rig.tween;
				const t = tw.ease((now - tw.start) / tw.ms);
				rig.root.position.copyFrom(Vector3.Lerp(tw.from.pos, tw.to.pos, t));
				rig.root.rotation.copyFrom(Vector3.Lerp(tw.from.rot, tw.to.rot, t));
				rig.root.scaling.setAll(tw.from.scale + (tw.to.scale - tw.from.scale) * t);
				if (now - tw.start >= tw.ms) {
					rig.tween = null;
					tw.done?.();
				}
			}
			const job = rig.job;
			if (job) {
				const raw = job.held ?? clamp01((now - job.start) / job.ms);
				const p = job.reverse ? 1 - raw : raw;
				if (job.kind === 'shatter') rig.tileMat.setFloat('p', p);
				else {
					rig.fxMat.setFloat('p', p);
					rig.fxMat.setFloat('time', time);
				}
				if (job.slice && p > 0.55 && job.held === null) this.shed(rig, job, p);
				if (job.held === null && now - job.start >= job.ms) {
					rig.job = null;
					rig.fx.isVisible = false;
					rig.tiles.isVisible = false;
					job.done?.();
				}
			}
			// Drift and the slow growth after arrival, unless the rig is being animated.
			if (!this.reducedMotion && rig.visible) {
				const ph = rig.phase;
				rig.drift.position.set(0.03 * Math.sin(time * 0.5 + ph), 0.02 * Math.sin(time * 0.7 + ph * 1.3), 0.015 * Math.sin(time * 0.4 + ph));
				rig.drift.rotation.set(0.025 * Math.sin(time * 0.45 + ph), 0.04 * Math.sin(time * 0.35 + ph * 0.7), 0.012 * Math.sin(time * 0.6 + ph));
				rig.drift.scaling.setAll(1 + 0.075 * clamp01((now - rig.arrivedAt) / 26000));
			}
			rig.mirrorRoot.position.copyFrom(rig.root.position);
			rig.mirrorRoot.rotation.copyFrom(rig.root.rotation);
			rig.mirrorRoot.scaling.copyFrom(rig.root.scaling);
			rig.mirrorDrift.position.copyFrom(rig.drift.position);
			rig.mirrorDrift.rotation.copyFrom(rig.drift.rotation);
			rig.mirrorDrift.scaling.copyFrom(rig.drift.scaling);
		}
		this.onFrame?.(now);
	}

	/** Trace-slice pieces pour away left to right, each shedding debris. */
	private shed(rig: Rig, job: Job, p: number): void {
		const slice = job.slice!;
		const k = Math.min(slice.pieces - 1, Math.floor(((p - 0.55) / 0.38) * slice.pieces));
		if (k < 0 || !slice.centres[k]) return;
		const [mx, my] = slice.centres[k];
		const u = mx / MASK_W;
		const v = 1 - my / MASK_H;
		const e = this.debris.emitter as Vector3;
		e.set(rig.root.position.x + (0.5 - u) * SLAB.w, rig.root.position.y + (v - 0.5) * SLAB.h, rig.root.position.z + 0.03);
		this.debris.emitRate = 1800;
		slice.shed = k;
	}
}
