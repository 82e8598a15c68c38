// Which of the named font families the editor workbench has loaded; called with the list.
/** @param {string[]} families */
(families) =>
	Promise.all(
		families.map((/** @type {string} */ family) =>
			document.fonts
				.load(`16px "${family.replace(/["\\]/g, '')}"`)
				.then(() => [family, document.fonts.check(`16px "${family.replace(/["\\]/g, '')}"`)])
				.catch(() => [family, false])
		)
	).then((pairs) => JSON.stringify(Object.fromEntries(pairs)))
