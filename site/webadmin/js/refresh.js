// Pages whose body carries data-refresh="seconds" fetch themselves again while visible and
// swap in their [data-live] parts by id. A part the administrator is typing in stays as it is.
(function () {
  var seconds = Number(document.body.getAttribute("data-refresh"));
  if (!seconds) {
    return;
  }
  var busy = false;
  function typing(part) {
    if (part.contains(document.activeElement) && document.activeElement !== document.body) {
      return true;
    }
    var fields = part.querySelectorAll("input[type=text], textarea");
    for (var i = 0; i < fields.length; i++) {
      if (fields[i].value !== "") {
        return true;
      }
    }
    return false;
  }
  function update() {
    if (busy || document.visibilityState !== "visible") {
      return;
    }
    busy = true;
    fetch(window.location.href, { credentials: "same-origin", cache: "no-store" })
      .then(function (answer) {
        // A session that ended answers with the login page: leave the page for the next click.
        return answer.ok ? answer.text() : null;
      })
      .then(function (text) {
        if (!text) {
          return;
        }
        var fresh = new DOMParser().parseFromString(text, "text/html");
        document.querySelectorAll("[data-live]").forEach(function (part) {
          var replacement = part.id && fresh.getElementById(part.id);
          if (replacement && !typing(part)) {
            part.replaceWith(document.importNode(replacement, true));
          }
        });
        document.dispatchEvent(new CustomEvent("live-updated"));
      })
      .catch(function () {})
      .then(function () { busy = false; });
  }
  setInterval(update, seconds * 1000);
  document.addEventListener("visibilitychange", update);
})();
