// Puts the set-up banner across the top of the main page, replacing the one before it. args:
// {variant: "error" | "warn" | "info" | "waiting" | "claude", title (the waiting banner's),
// message}. Every text is set as text, never as markup.
(function (args) {
  try {
    if (!document.body) return JSON.stringify({ ok: false, error: "no body" });
    var old = document.getElementById("tessaren-setup-drama");
    if (old) old.remove();

    var teal = { color: "#00d4cc", background: "linear-gradient(90deg,#0d2a2a,#123a3a)" };
    var variants = {
      error: { title: "Setup stopped", color: "#ff5a5c", background: "linear-gradient(90deg,#3a0d0d,#5a1212)",
               close: true, pulse: true },
      warn: { title: "Action needed", color: "#ffb020", background: "linear-gradient(90deg,#3a2a0d,#5a4012)",
              close: true, pulse: true },
      info: { title: "Heads up", color: teal.color, background: teal.background, close: true, pulse: true },
      waiting: { title: String(args.title || ""), color: teal.color, background: teal.background, close: false,
                 pulse: true },
      claude: { title: "Finish signing in to Claude", color: "#d97757",
                background: "linear-gradient(90deg,#2a1410,#3a1d15)", close: true, pulse: false, retry: true }
    };
    var v = variants[args.variant] || variants.info;
    var claude = args.variant === "claude";

    var banner = document.createElement("div");
    banner.id = "tessaren-setup-drama";
    var s = banner.style;
    s.position = "fixed";
    s.top = "0";
    s.left = "0";
    s.right = "0";
    s.zIndex = "2147483647";
    s.borderBottom = "3px solid " + v.color;
    s.color = "#fff";
    s.boxShadow = "0 6px 30px rgba(0,0,0,0.6)";
    s.background = v.background;
    s.padding = claude ? "16px 56px 18px 22px" : "16px 56px 16px 22px";
    if (claude) {
      s.setProperty("-webkit-font-smoothing", "antialiased");
      s.setProperty("-moz-osx-font-smoothing", "grayscale");
      s.textRendering = "optimizeLegibility";
    } else {
      s.fontFamily = "Segoe UI,system-ui,sans-serif";
    }

    var title = document.createElement("div");
    title.textContent = v.title;
    title.style.fontSize = "15px";
    title.style.fontWeight = "700";
    title.style.color = v.color;
    title.style.marginBottom = "4px";
    banner.appendChild(title);

    var message = document.createElement("div");
    message.textContent = String(args.message || "");
    message.style.fontSize = "13.5px";
    message.style.lineHeight = "1.5";
    message.style.color = "#eaeaea";
    message.style.whiteSpace = "pre-wrap";
    banner.appendChild(message);

    if (v.retry) {
      var row = document.createElement("div");
      row.style.display = "flex";
      row.style.gap = "10px";
      row.style.alignItems = "center";
      row.style.marginTop = "11px";
      var retry = document.createElement("button");
      retry.textContent = "Retry Claude sign-in";
      var b = retry.style;
      b.background = v.color;
      b.color = "#1a1a1a";
      b.border = "none";
      b.borderRadius = "6px";
      b.padding = "8px 16px";
      b.fontSize = "13px";
      b.fontWeight = "700";
      b.cursor = "pointer";
      retry.addEventListener("click", function () {
        if (retry.disabled) return;
        retry.textContent = "Opening a fresh Claude sign-in...";
        retry.disabled = true;
        b.opacity = "0.55";
        b.cursor = "default";
        window.dispatchEvent(new CustomEvent("tessaren-claude-auth-action", { detail: { action: "retry" } }));
      });
      row.appendChild(retry);
      banner.appendChild(row);
    }

    if (v.close) {
      var close = document.createElement("span");
      close.textContent = "\u00d7";
      var c = close.style;
      c.position = "absolute";
      c.top = "8px";
      c.right = "16px";
      c.fontSize = "24px";
      c.color = "#bbb";
      c.lineHeight = "1";
      c.cursor = "pointer";
      close.addEventListener("click", function () { banner.remove(); });
      banner.appendChild(close);
    }

    if (v.pulse) {
      if (!document.getElementById("td-drama-kf")) {
        var keyframes = document.createElement("style");
        keyframes.id = "td-drama-kf";
        keyframes.textContent =
          "@keyframes tdDrama{0%{filter:brightness(1)}50%{filter:brightness(1.28)}100%{filter:brightness(1)}}";
        (document.head || document.documentElement).appendChild(keyframes);
      }
      s.animation = "tdDrama 1.1s ease-in-out infinite";
    }

    document.body.appendChild(banner);
    return JSON.stringify({ ok: true });
  } catch (e) {
    return JSON.stringify({ ok: false, error: String(e) });
  }
})
