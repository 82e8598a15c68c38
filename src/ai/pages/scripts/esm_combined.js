// The compose-box census and the layout probe of one frame together; "" when neither answers.
(function (census, layout) {
  if (!census && !layout) return '';
  return JSON.stringify({ c: census ? JSON.parse(census) : null, l: layout ? JSON.parse(layout) : null });
})
