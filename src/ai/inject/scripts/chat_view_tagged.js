// A script's answer in the one frame whose address carries the chat view's id: args is {id}, and
// read runs the script. Answers {td_live: true, conv: the answer as text} when the answer is not
// empty, else "".
(function (args, read) {
  if (String(location.href || '').indexOf(args.id) < 0) return '';
  var v = read();
  return v ? JSON.stringify({ td_live: true, conv: String(v) }) : '';
})
