// The `hero-deck` element: the maker's apps one at a time on a lit slab, with the caption over the
// bottom; the static billboard where the page has no WebGL or the stage cannot paint.
import { APPS, type DeckApp } from './apps';
import type { Stage, StageInput } from './stage';
import {
	MAX_RETRIES,
	RANDOM_EXITS,
	TIMING,
	WATCHDOG,
	WATCH_POINTS,
	entranceFor,
	exitKindOf,
	exitWait,
	imageSource,
	invisibleReason,
	layoutScale,
	pageOf,
	painted,
	pickRandomExit,
	retryDelay,
	wikiPageUrl
} from './timing';

type DeckWindow = Window & { __heroWikiBase?: string; __heroImgRelay?: string };
const win = () => window as DeckWindow;
const wikiBase = () => String(win().__heroWikiBase || '').replace(/\/+$/, '');

const STYLE = `
	:host { display: block; position: relative; background: transparent; overflow: hidden; min-height: 120px; }
	.stage { position: absolute; inset: 0; display: flex; align-items: center; justify-content: center; border-radius: 12px; }
	canvas { position: absolute; inset: 0; width: 100%; height: 100%; display: block; outline: none; touch-action: none; }
	canvas.off { display: none; }
	.bill { max-width: 88%; max-height: 88%; object-fit: contain; border-radius: 10px; box-shadow: 0 10px 30px rgba(0,0,0,.45); transition: opacity .26s; }
	.caption { position: absolute; left: 0; right: 0; bottom: 0; color: #f0f3f6; pointer-events: none;
		background: linear-gradient(to top, rgba(0,0,0,.92), rgba(0,0,0,0)); }
	.name { font-weight: 700; }
	.pitch { opacity: .85; }
	.caption.swap .name, .caption.swap .pitch { animation: rise .5s ease-out both; }
	.caption.swap .pitch { animation-delay: .06s; }
	@keyframes rise { from { opacity: 0; transform: translateY(6px); } to { opacity: 1; transform: none; } }
	.nav { position: absolute; top: 50%; transform: translateY(-50%); border-radius: 50%; border: none; background: rgba(0,0,0,.45);
		color: #fff; cursor: pointer; font-size: 18px; line-height: 1; padding: 0; }
	.prev { left: 6px; } .next { right: 6px; }
	.hidden { display: none; }
`;

export class HeroDeck extends HTMLElement {
	static timing = TIMING;
	static exitWait = exitWait;
	static layoutScale = layoutScale;
	static retryDelay = retryDelay;

	apps: DeckApp[] = APPS.map((a) => ({ ...a, img: null }));
	i = 0;
	/** Which of the two rigs shows the current app (`slot` is the DOM's own). */
	rig = 0;
	paused = false;
	held: { kind: string; progress: number } | null = null;
	fallback = false;
	fallbackReason = '';
	/** What the painted-canvas check found: pending, painted, or no frames to check. */
	watchdog: 'pending' | 'painted' | 'no frames' = 'pending';
	lastExit = -1;
	_transitioning = false;
	_transitionStart = 0;
	dwell = 5400;
	exitKind = 'slide';
	entrance = 'rise';
	stage: Stage | null = null;
	private waiting = true;
	private rested = 0;
	private lastTick = 0;
	private target = -1;
	private pendingKind: string | undefined;
	private timers = new Set<ReturnType<typeof setTimeout>>();
	private captionTimer: ReturnType<typeof setTimeout> | null = null;
	private ticker: ReturnType<typeof setInterval> | null = null;
	private resizeObs: ResizeObserver | null = null;
	private seen: IntersectionObserver | null = null;
	private visible = true;
	private imagesStarted = false;
	private reducedMotion = false;
	private input: StageInput = { dragX: 0, dragY: 0, dragging: false };
	private pointers = new Map<number, { x: number; y: number }>();
	private pressed: { x: number; y: number; moved: boolean } | null = null;
	private pinch = 0;
	private root!: ShadowRoot;

	connectedCallback(): void {
		if (!this.root) this.create();
		this.reducedMotion = !!window.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
		this.resizeObs = typeof ResizeObserver === 'function' ? new ResizeObserver(() => this.layout()) : null;
		this.resizeObs?.observe(this);
		this.lastTick = performance.now();
		this.ticker = setInterval(() => this.tick(performance.now()), 100);
		void this.build();
		if (!this.imagesStarted) {
			this.imagesStarted = true;
			this.apps.forEach((app, n) => this.later(() => void this.loadImage(app, 0), n * 180));
		} else if (this.waiting) this.show(this.i);
	}

	disconnectedCallback(): void {
		for (const t of this.timers) clearTimeout(t);
		this.timers.clear();
		if (this.captionTimer) clearTimeout(this.captionTimer);
		if (this.ticker) clearInterval(this.ticker);
		this.resizeObs?.disconnect();
		this.seen?.disconnect();
		this.stage?.dispose();
		this.stage = null;
		this._transitioning = false;
	}

	private create(): void {
		const n = this.apps.length;
		this.i = (((parseInt(this.getAttribute('start') ?? '0', 10) || 0) % n) + n) % n;
		this.dwell = parseInt(this.getAttribute('dwell') ?? '', 10) || 5400;
		this.exitKind = this.getAttribute('exit') || 'slide';
		this.entrance = this.getAttribute('entrance') || 'rise';
		this.root = this.attachShadow({ mode: 'open' });
		this.root.innerHTML = `<style>${STYLE}</style><div class="stage"><canvas tabindex="0"></canvas><img class="bill hidden" alt=""></div>
			<div class="caption"><div class="name"></div><div class="pitch"></div></div>
			<button class="nav prev" aria-label="Previous app">\u2039</button><button class="nav next" aria-label="Next app">\u203a</button>`;
		this.$('.prev').addEventListener('click', () => this.go(-1));
		this.$('.next').addEventListener('click', () => this.go(1));
		const canvas = this.canvas;
		canvas.addEventListener('keydown', (ev) => {
			if (ev.key === 'ArrowRight') this.go(1);
			else if (ev.key === 'ArrowLeft') this.go(-1);
			else return;
			ev.preventDefault();
		});
		this.addEventListener('pointerenter', () => (this.paused = true));
		this.addEventListener('pointerleave', () => {
			this.paused = false;
			this.endDrag();
		});
		canvas.addEventListener('pointerdown', (ev) => this.pointerDown(ev));
		canvas.addEventListener('pointermove', (ev) => this.pointerMove(ev));
		canvas.addEventListener('pointerup', (ev) => this.pointerUp(ev));
		canvas.addEventListener('pointercancel', (ev) => this.pointerUp(ev, true));
		canvas.addEventListener(
			'wheel',
			(ev) => {
				if (!this.stage) return;
				ev.preventDefault();
				const r = canvas.getBoundingClientRect();
				const nx = ((ev.clientX - r.left) / Math.max(1, r.width)) * 2 - 1;
				const ny = 1 - ((ev.clientY - r.top) / Math.max(1, r.height)) * 2;
				this.stage.zoom(ev.deltaY > 0 ? 1.045 : 1 / 1.045, nx, ny);
			},
			{ passive: false }
		);
	}

	private $(sel: string): HTMLElement {
		return this.root.querySelector(sel) as HTMLElement;
	}
	private get canvas(): HTMLCanvasElement {
		return this.$('canvas') as HTMLCanvasElement;
	}
	private later(fn: () => void, ms: number): void {
		const t = setTimeout(() => {
			this.timers.delete(t);
			fn();
		}, ms);
		this.timers.add(t);
	}

	// ---- the stage ----

	private async build(): Promise<void> {
		const probe = document.createElement('canvas');
		const gl = ['webgl2', 'webgl', 'experimental-webgl'].some((k) => {
			try {
				return !!probe.getContext(k);
			} catch {
				return false;
			}
		});
		if (!gl) return this.fallBack('no WebGL');
		if (this.fallback) return;
		try {
			const { Stage } = await import('./stage');
			if (!this.isConnected || this.stage) return;
			this.stage = new Stage(this.canvas, this.input, this.reducedMotion);
		} catch (e) {
			return this.fallBack(`engine failed: ${e instanceof Error ? e.message : String(e)}`);
		}
		this.stage.onFrame = (now) => this.tick(now);
		this.layout();
		this.seen =
			typeof IntersectionObserver === 'function'
				? new IntersectionObserver(
						(entries) => {
							this.visible = entries.some((e) => e.isIntersecting && e.intersectionRatio >= 0.01);
							if (this.visible) this.stage?.start();
							else this.stage?.stop();
						},
						{ threshold: [0, 0.01] }
					)
				: null;
		if (this.seen) this.seen.observe(this);
		else this.stage.start();
		if (!this.waiting) this.show(this.i);
		this.later(() => this.watch(0, 0), WATCHDOG.firstMs);
	}

	/** Whether the canvas really shows something: some GL stacks draw frames that never reach the screen. */
	private watch(noFrame: number, attempt: number): void {
		const stage = this.stage;
		if (!stage || this.fallback) return;
		if (stage.frames === 0) {
			if (noFrame + 1 < WATCHDOG.noFrameChecks) this.later(() => this.watch(noFrame + 1, attempt), WATCHDOG.everyMs);
			else this.watchdog = 'no frames';
			return;
		}
		let ok: boolean;
		try {
			const c = this.canvas;
			const probe = document.createElement('canvas');
			probe.width = c.width;
			probe.height = c.height;
			const ctx = probe.getContext('2d', { willReadFrequently: true })!;
			ctx.drawImage(c, 0, 0);
			const pixels: number[] = [];
			for (const [x, y] of WATCH_POINTS) {
				pixels.push(...ctx.getImageData(Math.floor(x * (c.width - 1)), Math.floor(y * (c.height - 1)), 1, 1).data);
			}
			ok = painted(pixels);
		} catch (e) {
			return this.fallBack(`pixel check failed: ${e instanceof Error ? e.message : String(e)}`);
		}
		if (ok) {
			this.watchdog = 'painted';
			return;
		}
		if (attempt + 1 < WATCHDOG.paintAttempts) this.later(() => this.watch(noFrame, attempt + 1), WATCHDOG.everyMs);
		else this.fallBack(invisibleReason(stage.frames));
	}

	private fallBack(reason: string): void {
		if (this.fallback) return;
		this.fallback = true;
		this.fallbackReason = reason;
		this.stage?.dispose();
		this.stage = null;
		this.seen?.disconnect();
		this._transitioning = false;
		this.canvas.classList.add('off');
		this.$('.bill').classList.remove('hidden');
		console.log('[hero-deck] falling back to static billboard:', reason);
		if (!this.waiting) this.paint(this.apps[this.i]);
	}

	layout(): void {
		const r = this.getBoundingClientRect();
		const l = layoutScale(r.width, r.height);
		const cap = this.$('.caption');
		cap.style.padding = `${l.gap * 2.2}px ${l.margin}px ${l.margin}px`;
		this.$('.name').style.fontSize = `${l.name}px`;
		this.$('.pitch').style.fontSize = `${l.pitch}px`;
		this.$('.pitch').style.marginTop = `${l.gap / 3}px`;
		this.$('.pitch').classList.toggle('hidden', !l.showPitch);
		for (const b of this.root.querySelectorAll<HTMLElement>('.nav')) {
			b.style.width = b.style.height = `${l.nav}px`;
			b.classList.toggle('hidden', !l.showNav);
		}
		if (this.stage && !this.fallback) this.stage.resize();
	}

	// ---- images ----

	private async loadImage(app: DeckApp, attempt: number): Promise<void> {
		const page = pageOf(app.hero);
		const base = wikiBase();
		if (!page || !base) return;
		try {
			const res = await fetch(`${base}/api/v1/pages/${page}/hero`);
			const body = await res.json();
			if (!body || typeof body.url !== 'string' || !body.url) throw new Error('no hero url');
			const src = imageSource(body.url, base, win().__heroImgRelay, Date.now());
			if (!src) throw new Error('hero image is not on the wiki service');
			const img = new Image();
			img.crossOrigin = 'anonymous';
			img.decoding = 'async';
			img.src = src;
			await img.decode();
			const w = Math.min(img.naturalWidth, 1600);
			const c = document.createElement('canvas');
			c.width = w;
			c.height = Math.max(1, Math.round((img.naturalHeight * w) / img.naturalWidth));
			c.getContext('2d')!.drawImage(img, 0, 0, c.width, c.height);
			const blob = await new Promise<Blob | null>((r) => c.toBlob(r, 'image/png'));
			if (!blob) throw new Error('image could not be prepared');
			if (app.img) URL.revokeObjectURL(app.img);
			app.img = URL.createObjectURL(blob);
			this.stage?.dropTexture(app.slug);
			if (!this.isConnected) return;
			if (this.waiting) this.show(this.apps.indexOf(app));
			else if (this.fallback && this.apps[this.i] === app) this.paint(app);
		} catch {
			if (attempt < MAX_RETRIES) this.later(() => void this.loadImage(app, attempt + 1), retryDelay(attempt + 1));
		}
	}

	// ---- showing and moving on ----

	private nextReady(from: number, dir: number): number {
		const n = this.apps.length;
		for (let k = 1; k <= n; k++) {
			const j = (((from + dir * k) % n) + n) % n;
			if (this.apps[j].img) return j;
		}
		return -1;
	}

	show(i: number): void {
		let j = i;
		if (!this.apps[j]?.img) j = this.nextReady(i, 1);
		if (j < 0) {
			this.waiting = true;
			return;
		}
		this.waiting = false;
		this.i = j;
		this.rested = 0;
		const app = this.apps[j];
		if (this.fallback) {
			this.paint(app);
			return;
		}
		if (this.captionTimer) clearTimeout(this.captionTimer);
		this.captionTimer = setTimeout(() => this.caption(app), TIMING.captionSwapMs);
		const stage = this.stage;
		if (!stage) return;
		stage.setApp(this.rig, app, j, this.apps.length);
		if (this.held) stage.hold(this.rig, this.held.kind, this.held.progress);
		else stage.enter(this.rig, entranceFor(this.entrance, j));
	}

	private caption(app: DeckApp): void {
		this.$('.name').textContent = app.name;
		this.$('.pitch').textContent = app.pitch;
		this.canvas.setAttribute('aria-label', `${app.name}. ${app.pitch}`);
		const cap = this.$('.caption');
		cap.classList.remove('swap');
		if (!this.reducedMotion) {
			void cap.offsetWidth;
			cap.classList.add('swap');
		}
	}

	private paint(app: DeckApp): void {
		const bill = this.$('.bill') as HTMLImageElement;
		bill.style.opacity = '0';
		this.later(() => {
			bill.src = app.img ?? '';
			bill.alt = `${app.name}. ${app.pitch}`;
			bill.style.opacity = '1';
		}, TIMING.billboardFadeMs);
		this.$('.stage').style.boxShadow = `inset 0 0 0 1px ${app.accent}55`;
		this.caption(app);
	}

	/** Leaves the current app; the wait before the next one shows. */
	private dismiss(kind?: string): number {
		if (!this.stage) return 0;
		if (this.reducedMotion) {
			this.stage.hide(this.rig);
			return 0;
		}
		let k = kind || this.exitKind;
		if (k === 'random') {
			this.lastExit = pickRandomExit(this.lastExit);
			k = RANDOM_EXITS[this.lastExit];
		}
		const exit = exitKindOf(k);
		this.stage.exit(this.rig, exit);
		return exitWait(exit);
	}

	go(dir: number, kind?: string): void {
		const ready = this.apps.filter((a) => a.img).length;
		if (ready < 2 && !kind) return;
		if (this._transitioning) {
			const t = this.nextReady(this.target, dir);
			if (t >= 0) this.target = t;
			if (kind) this.pendingKind = kind;
			return;
		}
		const target = this.nextReady(this.i, dir);
		if (target < 0 || target === this.i) return;
		if (this.fallback || !this.stage) {
			this.show(target);
			return;
		}
		this._transitioning = true;
		this._transitionStart = performance.now();
		this.target = target;
		this.pendingKind = undefined;
		const wait = this.dismiss(kind);
		this.later(() => this.arrive(), wait);
	}

	private arrive(): void {
		if (!this._transitioning) return;
		this._transitioning = false;
		this.rig ^= 1;
		this.show(this.target);
	}

	tick(now: number): void {
		const dt = Math.max(0, now - this.lastTick);
		this.lastTick = now;
		if (this._transitioning && now - this._transitionStart > TIMING.forceEndMs) this.arrive();
		if (this.waiting || this._transitioning || this.paused || this.held) return;
		// The billboard shows each app `dwell` ms; the slab 1.6 s of entrance plus `dwell`.
		if (this.fallback) {
			this.rested += dt;
			if (this.rested >= this.dwell) this.go(1);
			return;
		}
		// Off screen the stage does not render, and the deck does not move on.
		if (!this.stage?.running) return;
		this.rested += dt;
		if (this.rested >= TIMING.entranceMs + this.dwell) this.go(1);
	}

	// ---- the preview page's handles ----

	fxHold(kind: string, progress: number): void {
		this.held = { kind: String(kind), progress: Math.min(1, Math.max(0, Number(progress) || 0)) };
		if (this.stage && !this.waiting) this.stage.hold(this.rig, this.held.kind, this.held.progress);
	}

	fxRelease(): void {
		this.held = null;
		if (this.stage && !this.waiting) this.stage.release(this.rig);
		if (this.fallback) (this.$('.bill') as HTMLElement).style.opacity = '1';
	}

	playExit(kind: string): void {
		this.go(1, kind || this.exitKind);
	}

	/** What the preview page's read-out and its checks see. */
	deckState() {
		const app = this.apps[this.i];
		return {
			i: this.i,
			slot: this.rig,
			slug: app?.slug ?? '',
			paused: this.paused,
			held: this.held,
			frozen: !!this.held,
			fallback: this.fallback,
			reason: this.fallbackReason,
			waiting: this.waiting,
			transitioning: this._transitioning,
			rested: Math.round(this.rested),
			watchdog: this.watchdog,
			caption: `${this.$('.name').textContent}. ${this.$('.pitch').textContent}`,
			frames: this.stage?.frames ?? 0,
			stage: this.stage ? this.stage.stats(this.rig) : null
		};
	}

	// ---- input ----

	private pointerDown(ev: PointerEvent): void {
		this.pointers.set(ev.pointerId, { x: ev.clientX, y: ev.clientY });
		try {
			this.canvas.setPointerCapture(ev.pointerId);
		} catch {
			/* a synthetic pointer cannot be captured */
		}
		if (this.pointers.size === 1) {
			this.pressed = { x: ev.clientX, y: ev.clientY, moved: false };
			this.input.dragging = true;
		} else if (this.pointers.size === 2) {
			this.pinch = this.spread();
			this.pressed = null;
		}
	}

	private spread(): number {
		const [a, b] = [...this.pointers.values()];
		return a && b ? Math.hypot(a.x - b.x, a.y - b.y) : 0;
	}

	private pointerMove(ev: PointerEvent): void {
		const was = this.pointers.get(ev.pointerId);
		if (!was) return;
		const dx = ev.clientX - was.x;
		const dy = ev.clientY - was.y;
		was.x = ev.clientX;
		was.y = ev.clientY;
		if (this.pointers.size >= 2) {
			const now = this.spread();
			if (this.pinch > 0 && now > 0) this.stage?.zoom(this.pinch / now);
			this.pinch = now;
			return;
		}
		if (this.pressed && Math.hypot(ev.clientX - this.pressed.x, ev.clientY - this.pressed.y) > 4) this.pressed.moved = true;
		this.input.dragX = Math.max(-1.1, Math.min(1.1, this.input.dragX + dx * 0.006));
		this.input.dragY = Math.max(-0.7, Math.min(0.7, this.input.dragY + dy * 0.005));
	}

	private pointerUp(ev: PointerEvent, cancelled = false): void {
		this.pointers.delete(ev.pointerId);
		if (this.pointers.size < 2) this.pinch = 0;
		if (this.pointers.size === 0) {
			const click = this.pressed && !this.pressed.moved && !cancelled;
			this.endDrag();
			if (click) this.openCurrent();
		}
	}

	private endDrag(): void {
		this.input.dragging = false;
		this.pressed = null;
		this.pointers.clear();
		this.pinch = 0;
	}

	/** A click on the slab asks the host to open the app's wiki page. */
	private openCurrent(): void {
		if (this.waiting) return;
		const url = wikiPageUrl(wikiBase(), pageOf(this.apps[this.i].hero));
		if (url) this.dispatchEvent(new CustomEvent('open-app', { detail: { url }, bubbles: true, composed: true }));
	}
}

export function defineHeroDeck(): void {
	if (!customElements.get('hero-deck')) customElements.define('hero-deck', HeroDeck);
	(window as unknown as { __heroDeckApps: () => { slug: string; ready: boolean }[] }).__heroDeckApps = () => {
		const deck = document.querySelector('hero-deck') as HeroDeck | null;
		return (deck?.apps ?? APPS.map((a) => ({ ...a, img: null }))).map((a) => ({ slug: a.slug, ready: !!a.img }));
	};
}
