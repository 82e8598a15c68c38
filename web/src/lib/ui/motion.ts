// Fly-ins, fades and spinners stand still for users who asked the system for less motion.
export function reducedMotion(): boolean {
	try {
		return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
	} catch {
		return false;
	}
}

/** The duration to animate with: 0 under reduced motion. */
export const motionMs = (ms: number) => (reducedMotion() ? 0 : ms);
