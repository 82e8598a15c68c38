// Element action: keeps a growing log scrolled to its end unless the user scrolled away from the
// end recently; a user scroll that ends near the bottom resumes following at once.
// `onFollow` hears whether the log follows its end now (for an indicator beside it).
export interface FollowOptions {
	pauseMs?: number;
	thresholdPx?: number;
	onFollow?: (following: boolean) => void;
}

export function autoScrollFollow(node: HTMLElement, options: FollowOptions = {}) {
	let pauseMs = options.pauseMs ?? 10_000;
	let thresholdPx = options.thresholdPx ?? 8;
	let onFollow = options.onFollow;
	let following: boolean | undefined;
	const tell = (now: boolean) => {
		if (now === following) return;
		following = now;
		onFollow?.(now);
	};
	let userScrolledAt = 0;
	let ownScroll = false;
	const atEnd = () => node.scrollHeight - node.scrollTop - node.clientHeight <= thresholdPx;
	const follow = () => {
		if (userScrolledAt && Date.now() - userScrolledAt < pauseMs) return;
		tell(true);
		ownScroll = true;
		node.scrollTop = node.scrollHeight;
	};
	const onScroll = () => {
		if (ownScroll) {
			ownScroll = false;
			return;
		}
		userScrolledAt = atEnd() ? 0 : Date.now();
		tell(userScrolledAt === 0);
	};
	node.addEventListener('scroll', onScroll);
	const observer = typeof MutationObserver === 'function' ? new MutationObserver(follow) : null;
	observer?.observe(node, { childList: true, subtree: true, characterData: true });
	const timer = setInterval(follow, 500);
	follow();
	return {
		update(next: FollowOptions = {}) {
			pauseMs = next.pauseMs ?? 10_000;
			thresholdPx = next.thresholdPx ?? 8;
			onFollow = next.onFollow;
		},
		destroy() {
			node.removeEventListener('scroll', onScroll);
			observer?.disconnect();
			clearInterval(timer);
		}
	};
}
