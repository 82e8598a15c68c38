// The Codex backend tasks; their sources join this library as they are built.
