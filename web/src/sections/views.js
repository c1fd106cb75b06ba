// Views: the empty state's words and the page's texts in the chosen language. Whether the empty
// state shows is the picture's; the state line is a section of its own.
import { STATIC_TEXT, STATIC_ATTR, MEDIA_OPTIONS, TX, pickText, localize, permissionText } from "../lib/texts.js";

const INFO_KEY = "corvala.connectionInfo";

export function createViews(env, { hub, mediaFormat }) {
  const { root, doc, el, $ } = env;
  const views = {
    lang: env.query.lang,
    // What the empty state says, for re-rendering in another language.
    lastBlank: null,
    // Why the page shows another stream format than the one chosen, or "".
    mediaNotice: "",
    // The host status the permission line shows, or null.
    permissionStatus: null,
  };

  function language() {
    return views.lang;
  }

  function t(zh, en) {
    return pickText([zh, en], views.lang);
  }

  function lt(value) {
    return localize(value, views.lang);
  }

  function activePicture() {
    return mediaFormat.get() === "hevc-fmp4" ? el.videoScreen : el.screen;
  }

  // What the empty state says, whether or not it shows.
  function setEmptyTexts(title, detail) {
    views.lastBlank = { title, detail };
    el.emptyTitle.textContent = lt(title);
    el.emptyDetail.textContent = lt(detail);
  }

  function setEmptyDetail(detail) {
    views.lastBlank = { title: views.lastBlank ? views.lastBlank.title : TX.waitingAvailable, detail };
    el.emptyTitle.textContent = lt(views.lastBlank.title);
    el.emptyDetail.textContent = lt(detail);
  }

  function renderPermissionInfo(status) {
    views.permissionStatus = status;
    el.permissionInfo.textContent = permissionText(status, views.lang);
  }

  function renderMediaNotice() {
    el.mediaNotice.textContent = views.mediaNotice ? lt(views.mediaNotice) : "";
  }

  function showMediaNotice(notice) {
    views.mediaNotice = notice;
    renderMediaNotice();
  }

  function readInfoVisibility() {
    try {
      return root.sessionStorage.getItem(INFO_KEY) === "visible";
    } catch (_) {
      return false;
    }
  }

  function showConnectionInfo(visible) {
    el.connectionInfo.hidden = !visible;
    el.deskView.dataset.infoHidden = visible ? "false" : "true";
    el.connectionInfoToggle.textContent = lt(visible ? TX.hideInfo : TX.showInfo);
    el.connectionInfoToggle.setAttribute("aria-expanded", visible ? "true" : "false");
    el.connectionInfoToggle.setAttribute("aria-pressed", visible ? "true" : "false");
    try {
      root.sessionStorage.setItem(INFO_KEY, visible ? "visible" : "hidden");
    } catch (_) { /* storage may be unavailable; the bar then follows this page only */ }
  }

  function applyI18n() {
    doc.documentElement.lang = views.lang === "en" ? "en" : "zh-CN";
    for (const [id, zh, en] of STATIC_TEXT) {
      const node = $(id);
      if (node) node.textContent = t(zh, en);
    }
    for (const [id, attr, zh, en] of STATIC_ATTR) {
      const node = $(id);
      if (node) node.setAttribute(attr, t(zh, en));
    }
    Array.from(el.mediaSelect.options).forEach((option, i) => {
      if (MEDIA_OPTIONS[i]) option.textContent = lt(MEDIA_OPTIONS[i]);
    });
    el.showPassword.textContent = lt(el.password.type === "text" ? TX.hidePassword : TX.showPassword);
    el.connectionInfoToggle.textContent = lt(el.connectionInfo.hidden ? TX.showInfo : TX.hideInfo);
    if (views.lastBlank) {
      el.emptyTitle.textContent = lt(views.lastBlank.title);
      el.emptyDetail.textContent = lt(views.lastBlank.detail);
    }
    renderPermissionInfo(views.permissionStatus);
    renderMediaNotice();
    hub.emit("language");
  }

  // A language the host names replaces the page's own choice.
  function setLanguage(language) {
    if ((language === "en" || language === "zh") && language !== views.lang) {
      views.lang = language;
      applyI18n();
    }
  }

  function togglePassword() {
    const reveal = el.password.type === "password";
    el.password.type = reveal ? "text" : "password";
    el.showPassword.textContent = lt(reveal ? TX.hidePassword : TX.showPassword);
  }

  return {
    language, t, lt, activePicture, setEmptyTexts, setEmptyDetail, renderPermissionInfo, showMediaNotice,
    readInfoVisibility, showConnectionInfo, applyI18n, setLanguage, togglePassword,
  };
}
