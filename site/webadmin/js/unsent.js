// A form sent after the session ended (a server restart, a sign-out elsewhere) is not saved: the
// server answers with the sign-in page and then this page again, marked ?unsent=1. What was
// typed is kept in this tab until the answer comes, and filled in again here, never passwords.
(function () {
  var KEY = "unsent-form";
  // The sign-in page lies between the sending and the page that fills it in again.
  if (/\/login\.html$/.test(window.location.pathname)) {
    return;
  }
  var url = new URL(window.location.href);
  var unsent = url.searchParams.get("unsent") === "1";
  var kept = null;
  try {
    kept = JSON.parse(window.sessionStorage.getItem(KEY) || "null");
    window.sessionStorage.removeItem(KEY);
  } catch (error) {
    kept = null;
  }

  function skipped(field) {
    return !field.name || field.disabled || ["password", "hidden", "file", "submit", "button"].indexOf(field.type) >= 0;
  }

  document.addEventListener("submit", function (event) {
    var form = event.target;
    var action = form.getAttribute("action") || "";
    if ((form.getAttribute("method") || "").toLowerCase() !== "post" || /\/(login|logout)\.html/.test(action)) {
      return;
    }
    var fields = [];
    Array.prototype.forEach.call(form.elements, function (field) {
      if (skipped(field)) {
        return;
      }
      if (field.type === "checkbox" || field.type === "radio") {
        fields.push([field.name, field.value, field.checked]);
      } else if (field.multiple) {
        fields.push([field.name, Array.prototype.filter.call(field.options, function (option) {
          return option.selected;
        }).map(function (option) { return option.value; })]);
      } else {
        fields.push([field.name, field.value]);
      }
    });
    var forms = Array.prototype.slice.call(document.forms);
    try {
      window.sessionStorage.setItem(KEY, JSON.stringify({
        page: window.location.pathname + window.location.search,
        form: form.id || "",
        index: forms.indexOf(form),
        fields: fields,
      }));
    } catch (error) {
      // Storage full or refused: the sign-in page still says nothing was saved.
    }
  });

  if (!unsent) {
    return;
  }
  url.searchParams.delete("unsent");
  var page = url.pathname + url.search;
  history.replaceState(history.state, "", page + url.hash);
  var form = kept && kept.page === page &&
    (kept.form ? document.getElementById(kept.form) : document.forms[kept.index]);
  var note = document.createElement("p");
  note.id = "unsent";
  note.className = "message error";
  note.setAttribute("role", "alert");
  var restored = 0;
  if (form && form.tagName === "FORM") {
    var queues = {};
    kept.fields.forEach(function (entry) {
      (queues[entry[0]] = queues[entry[0]] || []).push(entry);
    });
    Array.prototype.forEach.call(form.elements, function (field) {
      var queue = queues[field.name];
      if (skipped(field) || !queue) {
        return;
      }
      var changed;
      restored++;
      if (field.type === "checkbox" || field.type === "radio") {
        var match = queue.filter(function (entry) { return entry[1] === field.value; })[0];
        if (!match) {
          return;
        }
        changed = field.checked !== match[2];
        field.checked = match[2];
      } else if (field.multiple) {
        var values = queue[0][1];
        Array.prototype.forEach.call(field.options, function (option) {
          var selected = values.indexOf(option.value) >= 0;
          changed = changed || option.selected !== selected;
          option.selected = selected;
        });
      } else {
        var entry = queue.shift();
        if (!entry) {
          return;
        }
        changed = field.value !== entry[1];
        field.value = entry[1];
      }
      // A group folded away would hide what comes back.
      var group = changed && field.closest("details");
      if (group) {
        group.open = true;
      }
    });
  }
  // A form of buttons alone (a removal) has nothing to fill in: it is to be done again.
  if (restored > 0) {
    note.textContent = "Your session had ended (the server restarted, or you were signed out), so " +
      "what you sent was not saved. It is filled in again below: check it and send it once more.";
  } else {
    note.textContent = "Your session had ended (the server restarted, or you were signed out), so " +
      "what you sent was not saved. Make the change again.";
  }
  var main = document.querySelector("main") || document.body;
  main.insertBefore(note, main.firstChild);
})();
