// The problem report dialog's fixed texts.
export const APP_CHOICES: ReadonlyArray<[id: string, label: string]> = [
	['tessaren', 'Tessaren'],
	['fusion', 'Fusion 360 (on a Windows PC)'],
	['kicad', 'KiCad'],
	['altium', 'Altium (on a Windows PC)'],
	['unsure', 'Not sure']
];

/** Whose wiki page the report went to, from the answer's `app`. */
// An empty `app` is the product's own page (its label is empty), not a bridge named "".
export function filedOnText(app: unknown): string {
	return typeof app === 'string' && app && app !== 'Tessaren' ? `the ${app} bridge's` : 'the Tessaren';
}

/** The link as shown: without its secure-web scheme prefix. */
export const linkText = (url: string) => url.replace(/^https:\/\//, '');
