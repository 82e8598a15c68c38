// Timeouts that end with whatever set them (a page, a panel): once stop() has run, none of them
// fires, pending or set later, so a callback never touches state that was torn down.
export type OwnedTimeouts = {
	later: (fn: () => void, ms: number) => ReturnType<typeof setTimeout>;
	stop: () => void;
};

export function ownedTimeouts(): OwnedTimeouts {
	const pending = new Set<ReturnType<typeof setTimeout>>();
	let stopped = false;
	return {
		later(fn, ms) {
			const t = setTimeout(() => {
				pending.delete(t);
				if (!stopped) fn();
			}, ms);
			pending.add(t);
			return t;
		},
		stop() {
			stopped = true;
			for (const t of pending) clearTimeout(t);
			pending.clear();
		}
	};
}
