import type { HandleClientError } from '@sveltejs/kit';

// Unexpected errors go to the console; the error page shows them.
export const handleError: HandleClientError = ({ error, message }) => {
	console.error(error);
	return { message: error instanceof Error && error.message ? error.message : message };
};
