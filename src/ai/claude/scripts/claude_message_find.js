// Read-only: whether this frame has a Claude compose box to write into. Nothing is changed here;
// the write runs afterwards in the one frame that was accepted.
(function () {
  return JSON.stringify(tdFindInput() ? { ok: true } : { ok: false, error: 'no_input' });
})
