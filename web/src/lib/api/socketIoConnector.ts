// The live cloud socket's transport: a Socket.IO client. Loaded on demand, so that pages inside
// the desktop shell, which never open this socket, never load the client either.
import { io } from 'socket.io-client';
import type { LiveSocket, SocketConnector } from './containers';

export const socketIoConnector: SocketConnector = (url, options) => {
	const socket = io(url, { ...options, reconnection: true });
	const live: LiveSocket = {
		emit: (event, data) => void socket.emit(event, data),
		on: (event, handler) => void socket.on(event, handler),
		off: (event, handler) => void (handler ? socket.off(event, handler) : socket.off(event)),
		close: () => void socket.close()
	};
	return live;
};
