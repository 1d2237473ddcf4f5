// The demo page: finds VALTHERONQuillmark, says plainly what is missing when
// it cannot, lists the card's certificates, signs a text and checks the
// signature in the page, and logs in with the card (a challenge signed for
// this origin, checked in the page). Runs on the page's event loop; its only
// state is the card signing session and the certificates it listed.

import { CardSign, ErrorCode, QuillmarkError, bytesToBase64, describeError } from "../quillmark.js";
import { certificateInfo, verifyAuthToken, verifySignature } from "../quillmark-verify.js";

const $ = (id) => document.getElementById(id);
const SEEN_KEY = "VALTHERONQuillmark.demo.seen";
const state = { card: null, certificates: [] };

/** Writes the status box: a state and paragraphs or lists of text (no markup from outside). */
function status(kind, ...blocks) {
  const box = $("status");
  box.dataset.state = kind;
  box.replaceChildren(...blocks.map((block) => {
    if (Array.isArray(block)) {
      const list = document.createElement("ul");
      list.append(...block.map((item) => {
        const entry = document.createElement("li");
        entry.append(...[].concat(item));
        return entry;
      }));
      return list;
    }
    const paragraph = document.createElement("p");
    paragraph.append(...[].concat(block));
    return paragraph;
  }));
}

function link(url, text) {
  const a = document.createElement("a");
  a.href = url;
  a.target = "_blank";
  a.rel = "noopener";
  a.textContent = text;
  return a;
}

function code(text) {
  const element = document.createElement("code");
  element.textContent = text;
  return element;
}

function seenBefore() {
  try {
    return localStorage.getItem(SEEN_KEY) === "1";
  } catch {
    return false;
  }
}

/** What is missing, in words, for an error on the way to the service. */
function explain(error) {
  if (!(error instanceof QuillmarkError)) {
    status("missing", `Something went wrong: ${error.message}`);
    return;
  }
  switch (error.code) {
    case ErrorCode.SERVICE_NOT_RUNNING:
      status("missing",
        seenBefore()
          ? "VALTHERONQuillmark answered in this browser before but does not answer now."
          : "VALTHERONQuillmark does not answer. It has never answered in this browser: it is probably not installed.",
        [
          "Not installed: install VALTHERONQuillmark, then press Connect.",
          "Installed but not running: start it (or log in again), then press Connect.",
          ["Running, but this browser does not trust its certificate: open ",
            link("https://127.0.0.1:54722/", "https://127.0.0.1:54722/"),
            " in a new tab. A certificate warning there means the certificate is not trusted (run the " +
            "installer again); “connection refused” means it is not running; an empty answer means it " +
            "runs and is trusted."],
        ]);
      return;
    case ErrorCode.CONSENT_REQUIRED:
      status("missing", "This site is not yet allowed to use your card, and VALTHERONQuillmark could not ask you " +
        "(no dialog program is available on this computer).",
        [["To allow this site, run this command on your computer, then press Connect again: ",
          code(`quillmark-setup sites allow ${location.origin}`)]]);
      return;
    case ErrorCode.USER_CANCELLED:
      status("ready", describeError(error, { lang: navigator.language }));
      return;
    default:
      status("missing", describeError(error, { lang: navigator.language }));
  }
}

function showCertificate(entry) {
  const details = $("certificate-details");
  details.replaceChildren();
  for (const [label, value] of [["Subject", entry.subject], ["Issuer", entry.issuer], ["Key", entry.keyType],
    ["Valid", `${entry.notBefore} – ${entry.notAfter}`], ["Token", entry.token]]) {
    const dt = document.createElement("dt");
    const dd = document.createElement("dd");
    dt.textContent = label;
    dd.textContent = value ?? "";
    details.append(dt, dd);
  }
}

async function connect() {
  $("connect").disabled = true;
  status("working", "Looking for VALTHERONQuillmark on this computer…");
  try {
    if (state.card) await state.card.client.close().catch(() => {});
    state.card = null;
    state.card = await CardSign.connect({ minServerVersion: "1.3.0.0" });
    const info = state.card.info;
    try {
      localStorage.setItem(SEEN_KEY, "1");
    } catch {
      // no storage: the next failure is worded as for a first visit
    }
    $("server-version").textContent = info.serverVersion;
    $("lib-version").textContent = info.libVersion;
    $("listener").textContent = info.url;
    $("versions").hidden = false;
    status("working", "Connected. Reading the certificates on your card: if your computer asks whether this " +
      "site may use your card, answer there…");
    state.certificates = await state.card.getCertificates();
    const select = $("certificate");
    select.replaceChildren(...state.certificates.map((entry, index) => {
      const option = document.createElement("option");
      option.value = String(index);
      option.textContent = `${entry.label || entry.subject} (${entry.keyType}, ${entry.token})`;
      return option;
    }));
    if (state.certificates.length === 0) {
      status("missing", "Connected, but no certificate with a private key was found on the present cards or tokens.");
      return;
    }
    showCertificate(state.certificates[0]);
    $("certificates").hidden = false;
    $("signing").hidden = false;
    $("login").hidden = false;
    status("ready", `Connected to VALTHERONQuillmark ${info.serverVersion}: ${state.certificates.length} ` +
      `certificate${state.certificates.length === 1 ? "" : "s"} found.`);
  } catch (error) {
    explain(error);
  } finally {
    $("connect").disabled = false;
  }
}

async function sign() {
  const entry = state.certificates[Number($("certificate").value)];
  if (!state.card || !entry) return;
  $("sign").disabled = true;
  $("result").hidden = true;
  status("working", "Signing: your computer may ask whether this site may use your card, and for the PIN…");
  try {
    const data = new TextEncoder().encode($("text").value);
    const pin = $("pin").value;
    const signed = await state.card.sign({ certificateId: entry.id, data, pin: pin === "" ? undefined : pin });
    $("pin").value = "";
    $("signer").textContent = entry.subject;
    $("issuer").textContent = entry.issuer;
    $("serial").textContent = entry.serial;
    $("scheme").textContent = `${signed.scheme} with ${signed.hashAlgorithm}`;
    $("signature").textContent = bytesToBase64(signed.signature);
    const valid = await verifySignature(entry.der, data, signed.signature,
      { scheme: signed.scheme, hashAlgorithm: signed.hashAlgorithm });
    $("verdict").dataset.valid = String(valid);
    $("verdict").textContent = valid
      ? "Signature verified in this page with WebCrypto against the certificate's public key."
      : "The signature does NOT match the certificate's public key.";
    $("result").hidden = false;
    if (valid) status("ready", "Signed, and the signature checks out.");
    else status("missing", "Signed, but the signature does not check out.");
  } catch (error) {
    explain(error);
  } finally {
    $("sign").disabled = false;
  }
}

// A real site's server makes the challenge, keeps it for the login, and
// checks the token itself; here the page plays the server.
async function logIn() {
  const entry = state.certificates[Number($("certificate").value)];
  if (!state.card || !entry) return;
  $("login-button").disabled = true;
  $("login-result").hidden = true;
  status("working", "Logging in: your computer may ask whether this site may use your card, and for the PIN…");
  try {
    const challenge = bytesToBase64(crypto.getRandomValues(new Uint8Array(32)));
    const pin = $("pin").value;
    const token = await state.card.authenticate(challenge, { certificateId: entry.id, pin: pin === "" ? undefined : pin });
    $("pin").value = "";
    const checked = await verifyAuthToken(token, { origin: location.origin, challenge });
    $("login-subject").textContent = certificateInfo(checked.der).subject;
    $("login-algorithm").textContent = token.algorithm;
    $("login-verdict").dataset.valid = String(checked.valid);
    $("login-verdict").textContent = checked.valid
      ? `The card signed this page's challenge for ${location.origin}: logged in.`
      : "The token's signature does NOT match its certificate: not logged in.";
    $("login-result").hidden = false;
    if (checked.valid) status("ready", "Logged in with the card.");
    else status("missing", "The card's answer does not check out.");
  } catch (error) {
    explain(error);
  } finally {
    $("login-button").disabled = false;
  }
}

async function describePermission() {
  try {
    const permission = await navigator.permissions.query({ name: "loopback-network" });
    if (permission.state === "denied") {
      explain(new QuillmarkError(ErrorCode.PERMISSION_DENIED, "denied", { permissionState: "denied" }));
    } else if (permission.state === "prompt") {
      status("unknown", "Press Connect. Your browser will ask whether this page may access apps and services " +
        "on this device: choose Allow.");
    }
  } catch {
    // the browser has no such permission: nothing to say before connecting
  }
}

$("connect").addEventListener("click", connect);
$("sign").addEventListener("click", sign);
$("login-button").addEventListener("click", logIn);
$("certificate").addEventListener("change", () => showCertificate(state.certificates[Number($("certificate").value)]));
describePermission();
