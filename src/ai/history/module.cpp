// The history, resume and picker sources join this library as they are built.
