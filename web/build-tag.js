// The build tag shown in the pages ("td-20260519-bp03"): product short form, build date
// and a short suffix, the first four hex digits of the commit when the tree is a git
// checkout. TD_BUILD_TAG overrides it for reproducible builds.
import { execFileSync } from 'node:child_process';

export function buildTag(now = new Date()) {
	if (process.env.TD_BUILD_TAG) return process.env.TD_BUILD_TAG;
	const date = now.toISOString().slice(0, 10).replaceAll('-', '');
	let suffix = 'dev0';
	try {
		suffix = execFileSync('git', ['rev-parse', '--short=4', 'HEAD'], {
			stdio: ['ignore', 'pipe', 'ignore']
		})
			.toString()
			.trim()
			.slice(0, 4);
	} catch {
		// not a checkout: keep the neutral suffix
	}
	return `td-${date}-${suffix}`;
}
