// The history page: lists the recorded changes from /api/history and reverts one in place.
// Without this script the page shows nothing to act on; the revert forms it builds are plain
// forms, so a revert also works when the fetch below is not taken.
"use strict";

(() => {
  const kActions = {
    vlan: "VLAN",
    ports: "Ports",
    milan: "Milan mode",
    address: "Address mode",
    revert: "Revert",
    restore: "Restore",
  };

  const list = document.getElementById("entries");
  const result = document.getElementById("result");

  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    Object.assign(node, props || {});
    for (const child of children) node.append(child);
    return node;
  }

  function showResult(state, title, message) {
    result.hidden = false;
    result.dataset.state = state;
    const icon = result.querySelector(".result-head .fa");
    icon.className = "fa " + (state === "ok" ? "fa-check-circle" : "fa-exclamation-triangle");
    result.querySelector(".result-title").textContent = title;
    result.querySelector(".result-message").textContent = message;
    result.focus();
  }

  // The message of an answer page: its text, with its line breaks kept.
  function pageMessage(html) {
    const doc = new DOMParser().parseFromString(html, "text/html");
    const p = doc.querySelector("p");
    if (!p) return doc.body ? doc.body.textContent.trim() : "";
    for (const br of p.querySelectorAll("br")) br.replaceWith("\n");
    return p.textContent.trim();
  }

  function changeView(change) {
    return el("div", { className: "change" },
      el("div", { className: "file", textContent: change.file }),
      el("pre", { className: "before", textContent: change.before, title: "before" }),
      el("pre", { className: "after", textContent: change.after, title: "after" }));
  }

  function entryView(entry, session) {
    const card = el("section", { className: "card entry" });
    card.dataset.id = String(entry.id);
    card.append(el("div", { className: "entry-head" },
      el("h2", { textContent: `#${entry.id} ${kActions[entry.action] || entry.action}` }),
      el("span", { className: "meta", textContent: `${entry.time.replace("T", " ").replace("Z", " UTC")} · ${entry.user}` })));
    for (const change of entry.changes) card.append(changeView(change));

    const form = el("form", { method: "post", enctype: "multipart/form-data", action: "/config/revert" },
      el("input", { type: "hidden", name: "id", value: String(entry.id) }));
    const button = el("button", { className: "btn secondary", type: "submit" });
    button.append(el("i", { className: "fa fa-undo" }), "Revert");
    button.querySelector("i").setAttribute("aria-hidden", "true");
    form.append(button);
    if (entry.needs_privileged && !(session && session.privileged)) {
      button.disabled = true;
      const who = session && session.privileged_user ? session.privileged_user : "privileged";
      form.append(el("span", { className: "hint", textContent: ` Only the ${who} account may revert this change.` }));
    }
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      revert(form, button);
    });
    card.append(form);
    return card;
  }

  async function revert(form, button) {
    button.disabled = true;
    list.setAttribute("aria-busy", "true");
    try {
      const response = await fetch(form.action, { method: "POST", body: new FormData(form) });
      const outcome = response.headers.get("X-Outcome") || (response.ok ? "success" : "failure");
      const message = pageMessage(await response.text());
      if (outcome === "success") showResult("ok", "Reverted", message);
      else if (outcome === "refused") showResult("refused", "Not allowed", message);
      else showResult("error", "Not reverted", message);
    } catch (error) {
      showResult("error", "Not reverted", "The switch did not answer: " + error.message);
    } finally {
      list.removeAttribute("aria-busy");
      await load();
    }
  }

  async function getJson(url) {
    const response = await fetch(url, { cache: "no-store" });
    if (response.status === 401) {
      location.href = "/";
      return null;
    }
    if (!response.ok) throw new Error(`${url} answered ${response.status}`);
    return response.json();
  }

  async function load() {
    try {
      const [history, session] = await Promise.all([getJson("/api/history"), getJson("/api/session")]);
      if (!history) return;
      // Only the privileged account may restore: the others are not offered the form.
      document.getElementById("restore").hidden = !(session && session.privileged);
      const views = history.entries.map((entry) => entryView(entry, session));
      if (history.problem) views.unshift(el("p", { className: "note warn", textContent: "The history cannot be read: " + history.problem }));
      if (views.length === 0) views.push(el("p", { className: "note", textContent: "No change has been recorded yet." }));
      list.replaceChildren(...views);
    } catch (error) {
      list.replaceChildren(el("p", { className: "note warn", textContent: "The history could not be loaded: " + error.message }));
    }
  }

  load();
})();
