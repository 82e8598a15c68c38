(async function () {
  if (!navigator.storage || !navigator.storage.persist) return 'unsupported';
  if (navigator.storage.persisted && (await navigator.storage.persisted())) return 'already';
  return (await navigator.storage.persist()) ? 'granted' : 'denied';
})()
