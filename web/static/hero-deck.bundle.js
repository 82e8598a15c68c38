// The hero deck: the maker's apps one at a time, each on its hero image, with its name and pitch.
// This build carries no 3D engine, so the deck always shows its static billboard; the timing,
// layout and image pipeline are those of the full deck.
(() => {
	if (customElements.get('hero-deck')) return;

	const APPS = [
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
	].map(([slug, name, pitch, accent]) => ({ slug, name, pitch, accent, hero: `/hero/apps/pages/velk/${slug}`, img: null }));

	const FPS = 60;
	const ENTRANCE_FRAMES = 96;
	const TIMING = Object.freeze({
		entranceMs: (ENTRANCE_FRAMES / FPS) * 1000,
		captionSwapMs: (ENTRANCE_FRAMES / FPS) * 620,
		exitMs: { burn: 1900, melt: 1800, vortex: 1500, shatter: 1500, circuit: 1500, traceslice: 1500 },
		slideMs: 480,
		noneMs: 190,
		effectTailMs: 140,
		forceEndMs: 8000,
		billboardFadeMs: 260
	});
	const EFFECTS = ['burn', 'melt', 'vortex', 'shatter', 'circuit', 'traceslice'];

	/** The wait after an exit before the next app shows. */
	const exitWait = (kind, reducedMotion = false) => {
		if (reducedMotion) return 0;
		if (kind === 'none') return TIMING.noneMs;
		if (EFFECTS.includes(kind)) return TIMING.exitMs[kind] + TIMING.effectTailMs;
		return TIMING.slideMs;
	};
	/** Sizes of the caption and buttons for a stage of this size. */
	const layoutScale = (width, height) => {
		const s = Math.min(1.32, Math.max(0.62, width / 300));
		return {
			s,
			margin: Math.max(9, 11 * s),
			gap: 9 * s,
			name: Math.max(11.5, 15.5 * s),
			pitch: Math.max(9.5, 11 * s),
			nav: Math.max(22, 28 * s),
			showNav: !(width < 260 || height < 210),
			showPitch: !(width < 215 || height < 200)
		};
	};
	/** The k-th retry of a failed image waits 1200 × 1.7^k ms plus up to 400 ms. */
	const retryDelay = (k, random = Math.random) => 1200 * 1.7 ** k + random() * 400;

	const wikiBase = () => String(window.__heroWikiBase || '').replace(/\/+$/, '');
	const pageOf = (hero) => {
		const parts = new URL(hero, 'http://x').pathname.split('/').filter(Boolean);
		return parts.length >= 5 ? `${parts[3]}/${parts[4]}` : '';
	};
	/** Only images from the wiki service itself (or fetched through the host's relay). */
	function imageSource(url) {
		const base = wikiBase();
		if (!base) return null;
		let resolved;
		try {
			resolved = new URL(url, base + '/');
		} catch {
			return null;
		}
		if (resolved.origin !== new URL(base).origin) return null;
		const relay = window.__heroImgRelay;
		if (typeof relay === 'string' && relay) return `${relay}?u=${encodeURIComponent(resolved.href)}&cb=${Date.now()}`;
		resolved.searchParams.set('cb', String(Date.now()));
		return resolved.href;
	}

	const STYLE = `
		:host { display: block; position: relative; background: transparent; overflow: hidden; min-height: 120px; }
		.stage { position: absolute; inset: 0; display: flex; align-items: center; justify-content: center; border-radius: 12px; }
		canvas { width: 100%; height: 100%; display: block; outline: none; }
		canvas.off { display: none; }
		.bill { max-width: 88%; max-height: 88%; object-fit: contain; border-radius: 10px; box-shadow: 0 10px 30px rgba(0,0,0,.45); transition: opacity .26s; }
		.caption { position: absolute; left: 0; right: 0; bottom: 0; color: #f0f3f6; background: linear-gradient(to top, rgba(0,0,0,.92), rgba(0,0,0,0)); }
		.name { font-weight: 700; }
		.pitch { opacity: .85; }
		.nav { position: absolute; top: 50%; transform: translateY(-50%); border-radius: 50%; border: none; background: rgba(0,0,0,.45); color: #fff; cursor: pointer; }
		.prev { left: 6px; } .next { right: 6px; }
		.hidden { display: none; }
	`;

	class HeroDeck extends HTMLElement {
		static timing = TIMING;
		static exitWait = exitWait;
		static layoutScale = layoutScale;
		static retryDelay = retryDelay;

		connectedCallback() {
			if (this._built) return;
			this._built = true;
			this.apps = APPS.map((a) => ({ ...a }));
			const n = this.apps.length;
			this.i = ((parseInt(this.getAttribute('start') ?? '0', 10) || 0) % n + n) % n;
			this.dwell = parseInt(this.getAttribute('dwell') ?? '', 10) || 5400;
			this.exitKind = this.getAttribute('exit') || 'slide';
			this.paused = false;
			this.held = null;
			this.waiting = true;
			const root = this.attachShadow({ mode: 'open' });
			root.innerHTML = `<style>${STYLE}</style><div class="stage"><canvas tabindex="0"></canvas><img class="bill hidden" alt=""></div>
				<div class="caption"><div class="name"></div><div class="pitch"></div></div>
				<button class="nav prev" aria-label="Previous app">\u2039</button><button class="nav next" aria-label="Next app">\u203a</button>`;
			this.$ = (sel) => root.querySelector(sel);
			this.$('.prev').addEventListener('click', () => this.go(-1));
			this.$('.next').addEventListener('click', () => this.go(1));
			this.$('canvas').addEventListener('keydown', (ev) => {
				if (ev.key === 'ArrowRight') this.go(1);
				if (ev.key === 'ArrowLeft') this.go(-1);
			});
			this.addEventListener('pointerenter', () => (this.paused = true));
			this.addEventListener('pointerleave', () => (this.paused = false));
			this.build();
			this.loadImages();
			this.resize = new ResizeObserver(() => this.layout());
			this.resize.observe(this);
			this.timer = setInterval(() => this.tick(), 250);
			this.shownAt = performance.now();
		}
		disconnectedCallback() {
			clearInterval(this.timer);
			this.resize?.disconnect();
		}

		build() {
			const probe = document.createElement('canvas');
			const gl = ['webgl2', 'webgl', 'experimental-webgl'].some((k) => {
				try {
					return !!probe.getContext(k);
				} catch {
					return false;
				}
			});
			this.fallBack(gl ? 'engine failed: the 3D engine is not in this build' : 'no WebGL');
		}
		fallBack(reason) {
			this.fallback = true;
			this.$('canvas').classList.add('off');
			this.$('.bill').classList.remove('hidden');
			console.log('[hero-deck] falling back to static billboard:', reason);
		}

		layout() {
			const r = this.getBoundingClientRect();
			const l = layoutScale(r.width, r.height);
			const cap = this.$('.caption');
			cap.style.padding = `${l.gap}px ${l.margin}px ${l.margin}px`;
			this.$('.name').style.fontSize = `${l.name}px`;
			this.$('.pitch').style.fontSize = `${l.pitch}px`;
			this.$('.pitch').classList.toggle('hidden', !l.showPitch);
			for (const b of this.shadowRoot.querySelectorAll('.nav')) {
				b.style.width = b.style.height = `${l.nav}px`;
				b.classList.toggle('hidden', !l.showNav);
			}
		}

		loadImages() {
			this.apps.forEach((app, n) => setTimeout(() => void this.loadImage(app, 0), n * 180));
		}
		async loadImage(app, attempt) {
			const page = pageOf(app.hero);
			const base = wikiBase();
			if (!page || !base) return;
			try {
				const res = await fetch(`${base}/api/v1/pages/${page}/hero`);
				const body = await res.json();
				if (!body || typeof body.url !== 'string') throw new Error('no hero url');
				const src = imageSource(body.url);
				if (!src) throw new Error('hero image is not on the wiki service');
				const img = new Image();
				img.crossOrigin = 'anonymous';
				img.decoding = 'async';
				img.src = src;
				await img.decode();
				const w = Math.min(img.naturalWidth, 1600);
				const c = document.createElement('canvas');
				c.width = w;
				c.height = Math.round((img.naturalHeight * w) / img.naturalWidth);
				c.getContext('2d').drawImage(img, 0, 0, c.width, c.height);
				const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
				app.img = URL.createObjectURL(blob);
				if (this.waiting) this.show(this.apps.indexOf(app));
				else if (this.apps[this.i] === app) this.paint(app);
			} catch {
				if (attempt < 5) setTimeout(() => void this.loadImage(app, attempt + 1), retryDelay(attempt + 1));
			}
		}

		nextReady(from, dir) {
			const n = this.apps.length;
			for (let k = 1; k <= n; k++) {
				const j = (((from + dir * k) % n) + n) % n;
				if (this.apps[j].img) return j;
			}
			return -1;
		}
		show(i) {
			let j = i;
			if (!this.apps[j].img) j = this.nextReady(i, 1);
			if (j < 0) {
				this.waiting = true;
				return;
			}
			this.waiting = false;
			this.i = j;
			this.shownAt = performance.now();
			this.paint(this.apps[j]);
		}
		paint(app) {
			const bill = this.$('.bill');
			bill.style.opacity = '0';
			setTimeout(() => {
				bill.src = app.img;
				bill.alt = `${app.name}. ${app.pitch}`;
				bill.style.opacity = '1';
			}, TIMING.billboardFadeMs);
			this.$('.stage').style.boxShadow = `inset 0 0 0 1px ${app.accent}55`;
			this.$('.name').textContent = app.name;
			this.$('.pitch').textContent = app.pitch;
			this.$('canvas').setAttribute('aria-label', `${app.name}. ${app.pitch}`);
		}
		go(dir) {
			const j = this.nextReady(this.i, dir);
			if (j < 0 || j === this.i) return;
			this.show(j);
		}
		tick() {
			if (this.paused || this.held || this.waiting) {
				this.shownAt += this.paused || this.held ? 250 : 0;
				return;
			}
			if (performance.now() - this.shownAt >= this.dwell) this.go(1);
		}

		fxHold(kind, progress) {
			this.held = { kind, progress: Math.min(1, Math.max(0, Number(progress) || 0)) };
		}
		fxRelease() {
			this.held = null;
			this.$('.bill').style.opacity = '1';
		}
		playExit(kind) {
			setTimeout(() => this.go(1), exitWait(kind || this.exitKind));
		}
	}

	customElements.define('hero-deck', HeroDeck);
	window.__heroDeckApps = () => {
		const deck = document.querySelector('hero-deck');
		return (deck?.apps ?? APPS).map((a) => ({ slug: a.slug, ready: !!a.img }));
	};
})();
