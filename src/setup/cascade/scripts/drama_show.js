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
    Object.assign(s, {
      position: "fixed", top: "0", left: "0", right: "0", zIndex: "2147483647",
      borderBottom: "3px solid " + v.color, color: "#fff", boxShadow: "0 6px 30px rgba(0,0,0,0.6)",
      background: v.background
    });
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
    Object.assign(title.style, { fontSize: "15px", fontWeight: "700", color: v.color, marginBottom: "4px" });
    banner.appendChild(title);

    var message = document.createElement("div");
    message.textContent = String(args.message || "");
    Object.assign(message.style, { fontSize: "13.5px", lineHeight: "1.5", color: "#eaeaea", whiteSpace: "pre-wrap" });
    banner.appendChild(message);

    if (v.retry) {
      var row = document.createElement("div");
      Object.assign(row.style, { display: "flex", gap: "10px", alignItems: "center", marginTop: "11px" });
      var retry = document.createElement("button");
      retry.textContent = "Retry Claude sign-in";
      var b = retry.style;
      Object.assign(b, {
        background: v.color, color: "#1a1a1a", border: "none", borderRadius: "6px", padding: "8px 16px",
        fontSize: "13px", fontWeight: "700", cursor: "pointer"
      });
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
      Object.assign(close.style, {
        position: "absolute", top: "8px", right: "16px", fontSize: "24px", color: "#bbb", lineHeight: "1",
        cursor: "pointer"
      });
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
