// VALTHERONQuillmark page client.
//
// One ES module without dependencies. A page loads it with
// <script type="module"> and reaches the VALTHERONQuillmark service on the
// user's computer through it: it finds the listener that answers, opens an
// adapter session with the echo, sends calls as CORS-safelisted form POSTs
// (the only requests a public page can send to the loopback service: any other
// request is preceded by a CORS preflight that the service refuses), follows
// main-thread calls through their heartbeats, opens a new session once when
// the service lost the old one, and turns every refusal into a QuillmarkError
// with a stable `code` (describeError() gives the user's text for it).
//
// State: each QuillmarkClient owns at most one session and runs one call at a
// time. The module keeps the listener that answered last (shared by every
// client of the page and remembered in localStorage), and serialises
// main-thread calls across the page's clients and same-origin tabs, since the
// service runs one main-thread call at a time and hands its result to any
// request of the same origin.
//
// Everything here runs on the page's event loop; no call blocks.

/** The ports the service listens on, in the order they are tried. */
export const SERVICE_PORTS = Object.freeze([54722, 54822, 54922]);
/** The host names the service answers under (its certificate names both). */
export const SERVICE_HOSTS = Object.freeze(["127.0.0.1", "localhost"]);
/** The adapters of the service's path table. */
export const PATH_ID = Object.freeze({
  CARD_SIGN: "A41C7E90D3B2456F8E1A0C9D7B3F6E21",
  CHIP_PAY: "5E8D2B7A19C04F63A7D1E0B94C2F8A36",
});
/** The parameter IV of a default build (hexadecimal). */
export const DEFAULT_PARAMETER_IV = "5156414C54484552303132333435363F";

/** Stable error codes; every QuillmarkError carries one of these. */
export const ErrorCode = Object.freeze({
  // Reaching the service.
  SERVICE_NOT_RUNNING: "SERVICE_NOT_RUNNING",
  PERMISSION_DENIED: "PERMISSION_DENIED",
  TIMEOUT: "TIMEOUT",
  ABORTED: "ABORTED",
  NO_ANSWER: "NO_ANSWER",
  BAD_ANSWER: "BAD_ANSWER",
  // Using the client.
  BUSY: "BUSY",
  NOT_CONNECTED: "NOT_CONNECTED",
  BAD_ARGUMENT: "BAD_ARGUMENT",
  SESSION_REFUSED: "SESSION_REFUSED",
  /** The session was lost while a call that may have had its effect ran; a new one is open. */
  SESSION_LOST: "SESSION_LOST",
  // The service's result codes.
  SESSION_UNKNOWN: "SESSION_UNKNOWN",
  VALUE_ARGUMENT_MISSING: "VALUE_ARGUMENT_MISSING",
  ADAPTER_NOT_ALLOWED: "ADAPTER_NOT_ALLOWED",
  ORIGIN_REFUSED: "ORIGIN_REFUSED",
  VALUE_CHANNELS_FULL: "VALUE_CHANNELS_FULL",
  VALUE_NOT_STORED: "VALUE_NOT_STORED",
  SERVER_VERSION_TOO_OLD: "SERVER_VERSION_TOO_OLD",
  ADAPTER_VERSION_TOO_OLD: "ADAPTER_VERSION_TOO_OLD",
  ADAPTER_NOT_LOADED: "ADAPTER_NOT_LOADED",
  HOST_REFUSED: "HOST_REFUSED",
  ADAPTER_NO_ENTRY_POINT: "ADAPTER_NO_ENTRY_POINT",
  /** Every session a new one could replace is running an adapter call. */
  SESSIONS_BUSY: "SESSIONS_BUSY",
  /** Every request worker of the service is running a call. */
  WORKERS_BUSY: "WORKERS_BUSY",
  ADAPTER_REFUSED: "ADAPTER_REFUSED",
  // The card signing adapter's error answers.
  TOKEN_NOT_PRESENT: "TOKEN_NOT_PRESENT",
  CERTIFICATE_NOT_FOUND: "CERTIFICATE_NOT_FOUND",
  PIN_REQUIRED: "PIN_REQUIRED",
  PIN_INCORRECT: "PIN_INCORRECT",
  PIN_LOCKED: "PIN_LOCKED",
  USER_CANCELLED: "USER_CANCELLED",
  /** The user answered "Deny" when asked whether this site may use the card. */
  USER_DENIED: "USER_DENIED",
  /** This site is not approved to use the card and the user could not be asked. */
  CONSENT_REQUIRED: "CONSENT_REQUIRED",
  BAD_REQUEST: "BAD_REQUEST",
  UNSUPPORTED_ALGORITHM: "UNSUPPORTED_ALGORITHM",
  DEVICE_ERROR: "DEVICE_ERROR",
});

/**
 * Texts for the user, by language and error code: a text, or a function of
 * the error that makes one. A page adds a language with
 * `errorMessages.de = {...}`; a code its language lacks is told in English.
 * @type {Record<string, Record<string, string|((error: QuillmarkError) => string)>>}
 */
export const errorMessages = {
  en: {
    SERVICE_NOT_RUNNING: "VALTHERONQuillmark does not answer on this computer. It is not installed, not running, " +
      "or this browser does not trust its certificate.",
    PERMISSION_DENIED: (error) => (error.permissionState === "prompt"
      ? "Your browser has not allowed this page to reach apps and services on this device. Press the button again " +
        "and choose Allow when the browser asks."
      : "Your browser does not let this page reach apps and services on this device. Allow it in this site's " +
        "settings (the icon left of the address), then try again."),
    TIMEOUT: "VALTHERONQuillmark took too long to answer. Please try again.",
    ABORTED: "The request was stopped.",
    NO_ANSWER: "VALTHERONQuillmark runs but gave no answer. Please try again.",
    BAD_ANSWER: "VALTHERONQuillmark gave an answer this page does not understand. It may need an update.",
    BUSY: "Please wait: the previous request is still running.",
    NOT_CONNECTED: "This page is not connected to VALTHERONQuillmark yet.",
    BAD_ARGUMENT: "This page sent a request VALTHERONQuillmark cannot take. Please tell the site's operator.",
    SESSION_REFUSED: "VALTHERONQuillmark is busy with other pages. Please try again in a moment.",
    SESSION_LOST: "VALTHERONQuillmark restarted while it was working for this page. Please try again.",
    SESSION_UNKNOWN: "VALTHERONQuillmark no longer knows this page's connection. Please reload the page.",
    VALUE_ARGUMENT_MISSING: "This page sent a value VALTHERONQuillmark cannot store. Please tell the site's operator.",
    ADAPTER_NOT_ALLOWED: "VALTHERONQuillmark does not offer the component this page asked for.",
    ORIGIN_REFUSED: "VALTHERONQuillmark refused this page: it could not tell which site it is, or another user " +
      "is using this computer.",
    VALUE_CHANNELS_FULL: "VALTHERONQuillmark has no room for more stored values right now. Please try again later.",
    VALUE_NOT_STORED: "VALTHERONQuillmark could not store the value. Please try again.",
    SERVER_VERSION_TOO_OLD: "VALTHERONQuillmark is too old for this page. Please update it.",
    ADAPTER_VERSION_TOO_OLD: "A component of VALTHERONQuillmark is too old for this page. Please update it.",
    ADAPTER_NOT_LOADED: "A component of VALTHERONQuillmark is missing or broken. Please reinstall it.",
    HOST_REFUSED: "VALTHERONQuillmark refused the address this page used.",
    ADAPTER_NO_ENTRY_POINT: "A component of VALTHERONQuillmark is broken. Please reinstall it.",
    SESSIONS_BUSY: "VALTHERONQuillmark is busy with other pages that wait for the user. Please try again in a moment.",
    WORKERS_BUSY: "VALTHERONQuillmark is busy with many requests at once. Please try again in a moment.",
    ADAPTER_REFUSED: "A component of VALTHERONQuillmark refused to start. Please reinstall it.",
    TOKEN_NOT_PRESENT: "No card or token was found. Insert it and try again.",
    CERTIFICATE_NOT_FOUND: "The chosen certificate is not on the card or token. Insert the right one.",
    PIN_REQUIRED: "Your card needs its PIN. Enter it and try again.",
    PIN_INCORRECT: (error) => `The PIN is wrong.${error.retriesLeft !== null
      ? ` ${error.retriesLeft} ${error.retriesLeft === 1 ? "try is" : "tries are"} left before the card locks.` : ""}`,
    PIN_LOCKED: "The card's PIN is locked. Unlock it with the card issuer's tool.",
    USER_CANCELLED: "You cancelled the PIN entry.",
    USER_DENIED: () => "You chose not to let this site use your card. If that was a mistake, reload the page after " +
      "half a minute and choose \u201cAllow once\u201d or \u201cAllow always\u201d; if you blocked the site, " +
      `unblock it first with: quillmark-setup sites revoke ${globalThis.location?.origin ?? "<this site>"}`,
    CONSENT_REQUIRED: () => "This site is not yet allowed to use your card and you could not be asked. Allow it " +
      `with: quillmark-setup sites allow ${globalThis.location?.origin ?? "<this site>"}`,
    BAD_REQUEST: "The card component did not accept this page's request. Please tell the site's operator.",
    UNSUPPORTED_ALGORITHM: "Your card's key cannot sign in the way this page asks.",
    DEVICE_ERROR: "The card or its reader failed. Take the card out, insert it again and try again.",
  },
};

const UNKNOWN_ERROR_TEXT = { en: "Something went wrong: " };

/**
 * A plain-language text for the user about an error of this module (or any
 * other error), in `lang` ("de", "de-AT", ...) where errorMessages has it,
 * else in English.
 * @param {unknown} error
 * @param {{lang?: string}} [options]
 * @returns {string}
 */
export function describeError(error, { lang = "en" } = {}) {
  const base = String(lang).toLowerCase().split("-")[0];
  const table = errorMessages[String(lang).toLowerCase()] ?? errorMessages[base] ?? errorMessages.en;
  const code = /** @type {any} */ (error)?.code;
  const text = (typeof code === "string" && (table[code] ?? errorMessages.en[code])) || null;
  if (text) return typeof text === "function" ? text(/** @type {QuillmarkError} */ (error)) : text;
  const message = error instanceof Error ? error.message : String(error);
  return (UNKNOWN_ERROR_TEXT[base] ?? UNKNOWN_ERROR_TEXT.en) + message;
}

const UNREACHABLE_TEXT =
  "The service is not installed, not running, or this browser does not trust its certificate";

// The service's result codes: [code, message]. 61001 also answers a value
// read that cannot be decrypted; the service sends the same number for both.
const RESULT_CODES = Object.freeze({
  61001: [ErrorCode.SESSION_UNKNOWN,
    "The service does not know this session (released, evicted or the service restarted), or a stored value could not be read back"],
  61005: [ErrorCode.VALUE_ARGUMENT_MISSING, "The value store needs a channel, a domain list (at most 16 KiB) and a value (at most 64 KiB), and a timeout that is not negative"],
  61009: [ErrorCode.ADAPTER_NOT_ALLOWED, "The adapter folder and name are not in the service's path table"],
  61012: [ErrorCode.ORIGIN_REFUSED, "The service could not tell this page's origin, another origin's value channel does not allow this page to replace it, or another user is active at the console"],
  61019: [ErrorCode.VALUE_CHANNELS_FULL, "All value channels are in use and none has expired, or this origin already holds its 8 channels"],
  61020: [ErrorCode.VALUE_NOT_STORED, "The service could not encrypt the value"],
  61203: [ErrorCode.SERVER_VERSION_TOO_OLD, "The service is older than the page's minServerVersion"],
  61204: [ErrorCode.ADAPTER_VERSION_TOO_OLD, "The adapter is older than the page's minLibVersion, or its version cannot be compared"],
  61902: [ErrorCode.ADAPTER_NOT_LOADED, "The service could not load the adapter library"],
  61904: [ErrorCode.HOST_REFUSED, "The request's Host names neither localhost nor 127.0.0.1"],
  61906: [ErrorCode.ADAPTER_NO_ENTRY_POINT, "The adapter library exports no entry point"],
  61908: [ErrorCode.SESSIONS_BUSY, "A new session was refused: every session it could replace is running an adapter call"],
  61909: [ErrorCode.WORKERS_BUSY, "Every one of the service's request workers is running a call"],
});

/**
 * The one error type of this module.
 * @property {string} code one of ErrorCode
 * @property {number|null} result the service's numeric result code, if it sent one
 * @property {string|null} permissionState the loopback permission's state, for PERMISSION_DENIED
 * @property {Array<{url: string, outcome: string}>} tried the listeners tried, for SERVICE_NOT_RUNNING
 * @property {number|null} retriesLeft PIN tries left, when the card signing adapter tells
 */
export class QuillmarkError extends Error {
  /**
   * @param {string} code
   * @param {string} message
   * @param {{result?: number, permissionState?: string, tried?: Array<{url: string, outcome: string}>,
   *          retriesLeft?: number, cause?: unknown}} [details]
   */
  constructor(code, message, details = {}) {
    super(message, details.cause === undefined ? undefined : { cause: details.cause });
    this.name = "QuillmarkError";
    this.code = code;
    this.result = details.result ?? null;
    this.permissionState = details.permissionState ?? null;
    this.tried = details.tried ?? [];
    this.retriesLeft = details.retriesLeft ?? null;
  }
}

/**
 * The error for a `result` text, or null when it is no refusal. Outside the
 * opening of a session only the service's own codes count: there a number is
 * otherwise the adapter's answer.
 * @param {string|undefined} result
 * @param {{opening?: boolean}} [context] opening: the echo that opens a session,
 *   where any code from 61000 to 61999 is the adapter refusing the session
 * @returns {QuillmarkError|null}
 */
export function errorForResult(result, context = {}) {
  if (typeof result !== "string" || !/^[0-9]+$/.test(result)) return null;
  const number = Number(result);
  const known = RESULT_CODES[number];
  if (known) return new QuillmarkError(known[0], `${known[1]} (result ${number})`, { result: number });
  if (context.opening && number >= 61000 && number <= 61999) {
    return new QuillmarkError(ErrorCode.ADAPTER_REFUSED, `The adapter refused the session (result ${number})`,
      { result: number });
  }
  return null;
}

// ---- encodings -------------------------------------------------------------

const utf8Encoder = new TextEncoder();
const utf8Decoder = new TextDecoder("utf-8");

/** @param {Uint8Array} bytes @returns {string} */
export function bytesToBase64(bytes) {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

/** @param {string} text Base64 (standard alphabet) @returns {Uint8Array} */
export function base64ToBytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** @param {ArrayBufferView|ArrayBuffer|string} data @returns {Uint8Array} */
function toBytes(data) {
  if (typeof data === "string") return utf8Encoder.encode(data);
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new QuillmarkError(ErrorCode.BAD_ARGUMENT, "Expected text, a Uint8Array or an ArrayBuffer");
}

/** @param {Uint8Array} bytes @returns {string} upper-case hexadecimal */
function bytesToHex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("").toUpperCase();
}

/** @param {string} hex @returns {Uint8Array} */
function hexToBytes(hex) {
  if (!/^([0-9A-Fa-f]{2})*$/.test(hex)) {
    throw new QuillmarkError(ErrorCode.BAD_ARGUMENT, "Expected hexadecimal digits in pairs");
  }
  const bytes = new Uint8Array(hex.length / 2);
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(hex.substr(2 * i, 2), 16);
  return bytes;
}

// Encrypted plaintexts start with this marker, which the service removes, so
// that a value that itself starts with it survives.
const ENCRYPTION_MARKER = "QuillmarkAESCBC";

/**
 * Encrypts a parameter value as the service expects it: AES-256-CBC with
 * PKCS#7 padding, the key being the first 32 bytes of the shared secret, the
 * IV the build's parameter IV; the cipher text as hexadecimal.
 * @param {string} text
 * @param {string} sharedSecret at least 32 bytes in UTF-8
 * @param {string} [ivHex] the parameter IV, 32 hexadecimal digits
 * @param {Crypto} [cryptoImpl]
 * @returns {Promise<string>}
 */
export async function encryptParameterValue(text, sharedSecret, ivHex = DEFAULT_PARAMETER_IV,
  cryptoImpl = globalThis.crypto) {
  const keyBytes = utf8Encoder.encode(sharedSecret).subarray(0, 32);
  if (keyBytes.length < 32) {
    throw new QuillmarkError(ErrorCode.BAD_ARGUMENT, "The shared secret must be at least 32 bytes long");
  }
  const iv = hexToBytes(ivHex);
  if (iv.length !== 16) throw new QuillmarkError(ErrorCode.BAD_ARGUMENT, "The parameter IV must be 32 hexadecimal digits");
  const key = await cryptoImpl.subtle.importKey("raw", keyBytes, { name: "AES-CBC" }, false, ["encrypt"]);
  const cipher = await cryptoImpl.subtle.encrypt({ name: "AES-CBC", iv }, key,
    utf8Encoder.encode(ENCRYPTION_MARKER + text));
  return bytesToHex(new Uint8Array(cipher));
}

/** A fresh shared secret: 32 characters from 24 random bytes. */
function newSharedSecret(cryptoImpl) {
  return bytesToBase64(cryptoImpl.getRandomValues(new Uint8Array(24))).replace(/\+/g, "-").replace(/\//g, "_");
}

// ---- parameters ----------------------------------------------------------

const ENCODED = Symbol("QuillmarkEncodedParameter");
const MAX_ENTRIES = 128;

/**
 * A parameter sent as Base64 with its `<key>_QuillmarkBase64Flag` marker: for
 * text holding backslashes or control characters, and for bytes.
 * @param {string|Uint8Array|ArrayBuffer} value
 */
export function base64(value) {
  return Object.freeze({ [ENCODED]: "base64", value });
}

/**
 * A parameter sent encrypted with its `<key>_QuillmarkEncryptFlag` marker and
 * the client's shared secret.
 * @param {string} value
 */
export function encrypted(value) {
  return Object.freeze({ [ENCODED]: "encrypted", value });
}

/**
 * A parameter the service masks on its console (`<key>_QuillmarkHide`).
 * @param {string|number} value
 */
export function hidden(value) {
  return Object.freeze({ [ENCODED]: "hidden", value });
}

// The service un-escapes only these sequences in a value; a backslash or any
// other control character cannot travel as plain text.
const STRING_ESCAPES = Object.freeze({
  '"': '\\"', "\n": "\\n", "\r": "\\r", "\t": "\\t",
  "\u000e": "\\u000e", "\u000f": "\\u000f", "\u001b": "\\u001b",
});

/** @param {string} key @param {string} text @returns {string} the JSON string literal */
function plainString(key, text) {
  let out = '"';
  for (const ch of text) {
    const escape = STRING_ESCAPES[ch];
    if (escape) {
      out += escape;
    } else if (ch === "\\" || ch < " ") {
      throw new QuillmarkError(ErrorCode.BAD_ARGUMENT,
        `The value of "${key}" holds a backslash or control character that the service cannot take as plain text; send it with base64()`);
    } else {
      out += ch;
    }
  }
  return out + '"';
}

/** @param {string} key */
function checkKey(key) {
  if (key === "" || /["\\\u0000-\u001f]/.test(key)) {
    throw new QuillmarkError(ErrorCode.BAD_ARGUMENT, `The parameter name ${JSON.stringify(key)} cannot be sent`);
  }
}

/** @param {string} key @param {unknown} value @returns {string} the JSON literal */
function plainLiteral(key, value) {
  if (typeof value === "string") return plainString(key, value);
  if (typeof value === "boolean") return value ? "true" : "false";
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  throw new QuillmarkError(ErrorCode.BAD_ARGUMENT, `The value of "${key}" must be text, a finite number or a boolean`);
}

/**
 * Builds the flat JSON text of a request: one member per parameter, the
 * markers of base64(), encrypted() and hidden() values beside them, the
 * shared secret when a value is encrypted, and the main-thread marker,
 * written exactly as the service looks for it.
 * @param {Record<string, any>} params undefined and null values are left out
 * @param {{mainThread?: boolean, sharedSecret?: string, parameterIv?: string, crypto?: Crypto}} [options]
 * @returns {Promise<string>}
 */
export async function encodeRequest(params, options = {}) {
  /** @type {Array<[string, string]>} */
  const members = [];
  let secretNeeded = false;
  for (const [key, value] of Object.entries(params)) {
    if (value === undefined || value === null) continue;
    checkKey(key);
    const kind = typeof value === "object" ? value[ENCODED] : undefined;
    if (kind === "base64") {
      members.push([key, `"${bytesToBase64(toBytes(value.value))}"`], [`${key}_QuillmarkBase64Flag`, "true"]);
    } else if (kind === "encrypted") {
      if (typeof value.value !== "string") {
        throw new QuillmarkError(ErrorCode.BAD_ARGUMENT, `The encrypted value of "${key}" must be text`);
      }
      if (!options.sharedSecret) throw new QuillmarkError(ErrorCode.BAD_ARGUMENT, "Encrypted values need a shared secret");
      const cipher = await encryptParameterValue(value.value, options.sharedSecret, options.parameterIv, options.crypto);
      members.push([key, `"${cipher}"`], [`${key}_QuillmarkEncryptFlag`, "true"]);
      secretNeeded = true;
    } else if (kind === "hidden") {
      members.push([key, plainLiteral(key, value.value)], [`${key}_QuillmarkHide`, "true"]);
    } else {
      members.push([key, plainLiteral(key, value)]);
    }
  }
  if (secretNeeded && !members.some(([key]) => key.toLowerCase() === "quillmark_share_secret")) {
    members.push(["Quillmark_share_secret", plainString("Quillmark_share_secret", options.sharedSecret)]);
  }
  if (options.mainThread) members.push(["QuillmarkMainThread", "true"]);

  // The service looks keys up without regard to case: two spellings of one
  // key would leave it to chance which value is used.
  const seen = new Set();
  for (const [key] of members) {
    const folded = key.toLowerCase();
    if (seen.has(folded)) throw new QuillmarkError(ErrorCode.BAD_ARGUMENT, `The parameter "${key}" is given twice`);
    seen.add(folded);
  }
  if (members.length > MAX_ENTRIES) {
    throw new QuillmarkError(ErrorCode.BAD_ARGUMENT,
      `A request holds at most ${MAX_ENTRIES} entries with markers; this one has ${members.length}`);
  }
  return "{" + members.map(([key, literal]) => `"${key}":${literal}`).join(",") + "}";
}

/**
 * Decodes an answer body: a JSON object whose values are Base64 text.
 * @param {string} body
 * @returns {Record<string, string>}
 */
export function decodeAnswer(body) {
  let parsed;
  try {
    parsed = JSON.parse(body);
  } catch (error) {
    throw new QuillmarkError(ErrorCode.BAD_ANSWER, "The service's answer is not JSON", { cause: error });
  }
  if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) {
    throw new QuillmarkError(ErrorCode.BAD_ANSWER, "The service's answer is not a JSON object");
  }
  /** @type {Record<string, string>} */
  const answer = {};
  for (const [key, value] of Object.entries(parsed)) {
    if (typeof value !== "string") throw new QuillmarkError(ErrorCode.BAD_ANSWER, `The answer's "${key}" is not text`);
    try {
      answer[key] = utf8Decoder.decode(base64ToBytes(value));
    } catch (error) {
      throw new QuillmarkError(ErrorCode.BAD_ANSWER, `The answer's "${key}" is not Base64`, { cause: error });
    }
  }
  return answer;
}

// ---- transport -----------------------------------------------------------

/**
 * A signal that fires when the caller's signal fires or the time is up.
 * @param {number} timeoutMs
 * @param {AbortSignal|undefined} outer
 */
function deadline(timeoutMs, outer) {
  const controller = new AbortController();
  const state = { timedOut: false };
  const onAbort = () => controller.abort(outer.reason);
  const timer = setTimeout(() => {
    state.timedOut = true;
    controller.abort();
  }, timeoutMs);
  if (outer) {
    if (outer.aborted) controller.abort(outer.reason);
    else outer.addEventListener("abort", onAbort, { once: true });
  }
  return {
    signal: controller.signal,
    get timedOut() { return state.timedOut; },
    done() {
      clearTimeout(timer);
      if (outer) outer.removeEventListener("abort", onAbort);
    },
  };
}

/** @param {AbortSignal|undefined} signal */
function throwIfAborted(signal) {
  if (signal?.aborted) {
    throw new QuillmarkError(ErrorCode.ABORTED, "The call was aborted", { cause: signal.reason });
  }
}

// The NO_ANSWER errors of post() that are the browser's network failure (no
// connection, refused TLS, closed without an answer, permission withheld):
// the callers tell these apart by asking again.
const networkFailures = new WeakSet();
// The SERVICE_NOT_RUNNING errors of a session's request whose listener had
// answered before: the service stopped or moved, and may be found again.
const serviceGone = new WeakSet();

/**
 * One POST of a request. A network failure comes back as a QuillmarkError
 * with the code NO_ANSWER, the browser's TypeError as `cause`, and a place in
 * networkFailures.
 * @param {typeof fetch} fetchImpl
 * @param {string} url
 * @param {string} json
 * @param {number} timeoutMs
 * @param {AbortSignal|undefined} signal
 * @returns {Promise<Record<string, string>>}
 */
async function post(fetchImpl, url, json, timeoutMs, signal) {
  throwIfAborted(signal);
  const limit = deadline(timeoutMs, signal);
  try {
    // A form body without custom headers is a CORS-safelisted request: no
    // preflight. targetAddressSpace tells browsers with Local Network Access
    // that the page means to reach loopback; others ignore it.
    const response = await fetchImpl(url, /** @type {RequestInit} */ ({
      method: "POST",
      body: new URLSearchParams({ Parameter: bytesToBase64(utf8Encoder.encode(json)) }),
      mode: "cors",
      credentials: "omit",
      targetAddressSpace: "loopback",
      signal: limit.signal,
    }));
    const body = await response.text();
    if (response.status !== 200) {
      throw new QuillmarkError(ErrorCode.BAD_ANSWER, `${url} answered with HTTP status ${response.status}`);
    }
    return decodeAnswer(body);
  } catch (error) {
    if (error instanceof QuillmarkError) throw error;
    if (limit.timedOut) {
      throw new QuillmarkError(ErrorCode.TIMEOUT, `${url} did not answer within ${timeoutMs} ms`, { cause: error });
    }
    throwIfAborted(signal);
    const failure = new QuillmarkError(ErrorCode.NO_ANSWER, `${url} gave no answer`, { cause: error });
    networkFailures.add(failure);
    throw failure;
  } finally {
    limit.done();
  }
}

/**
 * The state of the loopback-network permission, or "unsupported" when the
 * browser cannot tell.
 * @param {Permissions|undefined} permissions
 * @returns {Promise<string>}
 */
async function loopbackPermission(permissions) {
  if (!permissions || typeof permissions.query !== "function") return "unsupported";
  try {
    return (await permissions.query(/** @type {any} */ ({ name: "loopback-network" }))).state;
  } catch {
    return "unsupported";
  }
}

/**
 * @param {string} state the loopback-network permission's state
 * @param {Array<{url: string, outcome: string}>} [tried]
 * @param {unknown} [cause]
 */
function permissionError(state, tried = [], cause = undefined) {
  const message = state === "prompt"
    ? "This page has no permission to access apps and services on this device (loopback-network): the user " +
      "closed the browser's question or did not answer it with Allow (a browser asks only when a listener answers)"
    : `This page may not access apps and services on this device: the browser's loopback-network permission is ${state}`;
  return new QuillmarkError(ErrorCode.PERMISSION_DENIED, message, { permissionState: state, tried, cause });
}

// A request that any listener answers without touching an adapter: a release
// name without a session loads nothing and answers only a new SessionID.
const PROBE = '{"FunctionName":"QuillmarkClose"}';
const SESSION_ID = /^[0-9A-Z]{8}_SID$/;

/** Whether a probe's answer comes from the service. */
function isServiceAnswer(answer) {
  return SESSION_ID.test(answer.SessionID ?? "") || errorForResult(answer.result) !== null;
}

// ---- module state: listener and main-thread slot ----------------------------

const LISTENER_KEY = "VALTHERONQuillmark.listener";
const STALE_SLOT_KEY = "VALTHERONQuillmark.mainThreadLeft";
const MAIN_THREAD_LOCK = "VALTHERONQuillmark.mainThread";
const moduleState = { listener: null, staleSlot: false, queue: Promise.resolve() };

function defaultStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null; // storage refused (sandboxed frame, privacy settings)
  }
}

function storageGet(storage, key) {
  try {
    return storage ? storage.getItem(key) : null;
  } catch {
    return null;
  }
}

function storageSet(storage, key, value) {
  try {
    if (!storage) return;
    if (value === null) storage.removeItem(key);
    else storage.setItem(key, value);
  } catch {
    // storage full or refused: the memory copy still serves this page
  }
}

/**
 * Runs fn while holding the page's main-thread turn: a Web Lock shared by
 * same-origin tabs where the browser has them, else an in-page queue.
 * @template T
 * @param {LockManager|undefined} locks
 * @param {AbortSignal} signal
 * @param {() => Promise<T>} fn
 * @returns {Promise<T>}
 */
async function withMainThreadTurn(locks, signal, fn) {
  if (locks && typeof locks.request === "function") {
    return locks.request(MAIN_THREAD_LOCK, { signal }, () => fn());
  }
  const previous = moduleState.queue;
  let release = /** @type {(value?: unknown) => void} */ (() => {});
  const mine = new Promise((resolve) => { release = resolve; });
  // The next waiter waits for this turn and for the one before it, so a
  // waiter that gives up does not let the next one overtake a running call.
  moduleState.queue = previous.then(() => mine);
  try {
    await new Promise((resolve, reject) => {
      const onAbort = () => reject(signal.reason);
      if (signal.aborted) onAbort();
      signal.addEventListener("abort", onAbort, { once: true });
      previous.then(() => {
        signal.removeEventListener("abort", onAbort);
        resolve();
      });
    });
    return await fn();
  } finally {
    release();
  }
}

// ---- the client ------------------------------------------------------------

/**
 * @typedef {object} ClientOptions
 * @property {string} [pathId] the adapter, a row of the service's path table (see PATH_ID)
 * @property {string} [libDir] adapter folder, with comName, when there is no pathId
 * @property {string} [comName] adapter name, with libDir
 * @property {string} [minServerVersion] lowest acceptable service version ("1.0.0.0")
 * @property {string} [minLibVersion] lowest acceptable adapter version
 * @property {string} [installerName] reads `<installerName>Version.txt` into installerVersion
 * @property {boolean} [browserMode] the session keeps its adapter loaded through close() (false)
 * @property {string} [sharedSecret] key text of encrypted values, at least 32 bytes (random per client)
 * @property {string} [parameterIv] the service build's parameter IV (DEFAULT_PARAMETER_IV)
 * @property {string[]} [listeners] base URLs to try, in order (all hosts and ports)
 * @property {number} [probeTimeoutMs] time for one listener to answer while searching (2000)
 * @property {number} [permissionTimeoutMs] time for the user to answer the browser's permission question (60000)
 * @property {number} [callTimeoutMs] time for an ordinary call (30000)
 * @property {number} [mainThreadTimeoutMs] time for a main-thread call with all its heartbeats (120000)
 * @property {typeof fetch} [fetch]
 * @property {Permissions} [permissions]
 * @property {Storage|null} [storage] where the listener is remembered (localStorage)
 * @property {LockManager} [locks]
 * @property {Crypto} [crypto]
 */

/**
 * What connect() found.
 * @typedef {object} ConnectionInfo
 * @property {string} sessionId the session's id (eight characters of 0-9 and A-Z, then "_SID")
 * @property {string} serverVersion the service's version, e.g. "1.3.23.1214"
 * @property {string} libVersion the adapter's version, e.g. "1.2.0.0" for the card signing adapter
 * @property {string|null} installerVersion the installer's version, with the option installerName
 * @property {string} url the listener that answered, e.g. "https://127.0.0.1:54722/"
 */

/**
 * @typedef {object} CallOptions
 * @property {boolean} [mainThread] run on the service's main thread, asking again on every heartbeat
 * @property {number} [timeoutMs] overall time for the call
 * @property {boolean} [hideResult] the service masks the answer on its console
 * @property {boolean} [idempotent] the call changes nothing, or repeating it does no harm: when the session was
 *   lost it is sent again in a new session, where any other call fails with SESSION_LOST
 * @property {AbortSignal} [signal]
 */

/** The default listener order: every port, each under both host names. */
export function defaultListeners() {
  return SERVICE_PORTS.flatMap((port) => SERVICE_HOSTS.map((host) => `https://${host}:${port}/`));
}

export class QuillmarkClient {
  /** @param {ClientOptions} [options] */
  constructor(options = {}) {
    /** @type {Readonly<ClientOptions>} the options as given, without the defaults */
    this.givenOptions = Object.freeze({ ...options });
    this.options = {
      minServerVersion: "1.0.0.0",
      browserMode: false,
      parameterIv: DEFAULT_PARAMETER_IV,
      listeners: defaultListeners(),
      probeTimeoutMs: 2000,
      permissionTimeoutMs: 60000,
      callTimeoutMs: 30000,
      mainThreadTimeoutMs: 120000,
      ...options,
    };
    this.fetch = this.options.fetch ?? ((...args) => globalThis.fetch(...args));
    this.permissions = this.options.permissions ?? globalThis.navigator?.permissions;
    this.storage = this.options.storage !== undefined ? this.options.storage : defaultStorage();
    this.locks = "locks" in this.options ? this.options.locks : globalThis.navigator?.locks;
    this.crypto = this.options.crypto ?? globalThis.crypto;
    this.sharedSecret = this.options.sharedSecret ?? newSharedSecret(this.crypto);
    /** @type {string|null} */
    this.sessionId = null;
    /** @type {{serverVersion: string, libVersion: string, installerVersion: string|null}|null} */
    this.versions = null;
    /** @type {ConnectionInfo|null} what connect() found, while connected */
    this.info = null;
    this.running = false;
  }

  /** The listener this client talks to, once found. */
  get url() {
    return moduleState.listener;
  }

  get connected() {
    return this.sessionId !== null;
  }

  /**
   * Finds a listener that answers, trying the remembered one first. Call it
   * from a user gesture (a click): browsers ask the user for the
   * loopback-network permission on the first request that reaches a
   * listener. When none answered and the permission is not granted (denied,
   * or still prompt: the user closed the question), the error is
   * PERMISSION_DENIED with its state, else SERVICE_NOT_RUNNING.
   * @param {{signal?: AbortSignal}} [options]
   * @returns {Promise<string>} the listener's URL
   */
  async discover({ signal } = {}) {
    const known = moduleState.listener ?? storageGet(this.storage, LISTENER_KEY);
    const order = this.options.listeners.includes(known)
      ? [known, ...this.options.listeners.filter((url) => url !== known)]
      : [...this.options.listeners];

    let state = await loopbackPermission(this.permissions);
    if (state === "denied") throw permissionError(state);
    /** @type {Array<{url: string, outcome: string}>} */
    const tried = [];
    for (const url of order) {
      // While the permission is "prompt", a request that reaches a listener
      // waits for the user's answer to the browser's question (a listener
      // that refuses the connection fails at once, before anything is asked).
      const asking = state === "prompt";
      const timeoutMs = asking ? this.options.permissionTimeoutMs : this.options.probeTimeoutMs;
      let outcome;
      try {
        if (isServiceAnswer(await post(this.fetch, url, PROBE, timeoutMs, signal))) {
          this.#remember(url);
          return url;
        }
        outcome = "not the service";
      } catch (error) {
        if (error.code === ErrorCode.ABORTED) throw error;
        outcome = error.code === ErrorCode.TIMEOUT ? "timeout" : networkFailures.has(error) ? "no connection" : error.code;
      }
      tried.push({ url, outcome });
      if (asking) {
        state = await loopbackPermission(this.permissions);
        if (state === "denied" || (state === "prompt" && outcome === "timeout")) throw permissionError(state, tried);
      }
    }
    state = await loopbackPermission(this.permissions);
    this.#remember(null);
    // Without the permission no request leaves the browser: every listener
    // looks like a closed port, so "not running" would be a guess.
    if (state !== "granted" && state !== "unsupported") throw permissionError(state, tried);
    const unknown = state === "unsupported"
      ? " This browser cannot tell whether it lets the page reach apps and services on this device: if it asked, allow it." : "";
    throw new QuillmarkError(ErrorCode.SERVICE_NOT_RUNNING,
      `No listener of VALTHERONQuillmark answered (tried ${tried.length}). ${UNREACHABLE_TEXT}.${unknown}`, { tried });
  }

  #remember(url) {
    moduleState.listener = url;
    storageSet(this.storage, LISTENER_KEY, url);
  }

  /**
   * Opens the session: finds the service, loads the adapter and checks the
   * versions. With `sessionId`, takes up a session that is still open (a
   * browser-mode session of an earlier page).
   * @param {{sessionId?: string, signal?: AbortSignal, timeoutMs?: number}} [options]
   * @returns {Promise<ConnectionInfo>} also kept as `info`
   */
  async connect({ sessionId, signal, timeoutMs } = {}) {
    return this.#exclusive(async () => {
      const o = this.options;
      if (this.sessionId !== null) {
        throw new QuillmarkError(ErrorCode.BAD_ARGUMENT, "This client has a session already: close() it first");
      }
      if (!sessionId && !this.#canOpen()) {
        throw new QuillmarkError(ErrorCode.BAD_ARGUMENT, "Say which adapter to open: pathId, or libDir and comName");
      }
      const discoveredNow = moduleState.listener === null;
      if (discoveredNow) await this.discover({ signal });
      const params = sessionId ? { SessionId: sessionId, FunctionName: "QuillmarkEcho" } : this.#openingParams();
      const send = () => this.#send(params, { timeoutMs: timeoutMs ?? o.callTimeoutMs, signal });
      let answer;
      try {
        answer = await send();
      } catch (error) {
        // The listener found earlier is gone: the service may have restarted
        // on another port.
        if (discoveredNow || error.code !== ErrorCode.SERVICE_NOT_RUNNING) throw error;
        await this.discover({ signal });
        answer = await send();
      }
      return this.#opened(answer, sessionId);
    });
  }

  #canOpen() {
    return Boolean(this.options.pathId || (this.options.libDir && this.options.comName));
  }

  #openingParams() {
    const o = this.options;
    return {
      FunctionName: "QuillmarkEcho", PathID: o.pathId, LibDir: o.pathId ? undefined : o.libDir,
      ComName: o.pathId ? undefined : o.comName, minServerVersion: o.minServerVersion,
      minLibVersion: o.minLibVersion, InstallerName: o.installerName, QuillmarkMode: o.browserMode ? "1" : undefined,
    };
  }

  /** Takes the echo's answer: the session's id and versions, or the refusal. */
  #opened(answer, sessionId) {
    const refused = errorForResult(answer.result, { opening: true });
    if (refused) throw refused;
    const id = sessionId ?? answer.SessionID;
    if (answer.result !== "0" || !SESSION_ID.test(id ?? "")) {
      throw new QuillmarkError(ErrorCode.SESSION_REFUSED,
        "The service opened no session (no free session, or the adapter gave no version)");
    }
    this.sessionId = id;
    this.versions = {
      serverVersion: answer.ServerVersion ?? "", libVersion: answer.LibVersion ?? "",
      installerVersion: answer.InstallerVersion ?? null,
    };
    this.info = Object.freeze({ sessionId: id, ...this.versions, url: /** @type {string} */ (moduleState.listener) });
    return this.info;
  }

  /**
   * Opens a new session in place of one the service no longer knows, after
   * finding the service again when it was gone.
   * @param {boolean} gone the last request found no service at the listener
   * @param {QuillmarkError} lost the error that showed the session lost
   */
  async #reopen(gone, lost, signal) {
    this.sessionId = null;
    if (!this.#canOpen()) throw lost;
    if (gone) {
      // A result the old process held for this page died with it.
      this.#setStaleSlot(false);
      await this.discover({ signal });
    }
    const answer = await this.#send(this.#openingParams(), { timeoutMs: this.options.callTimeoutMs, signal });
    this.#opened(answer, undefined);
  }

  /**
   * Calls a function of the session's adapter and returns its answer text.
   * Values may be text, numbers, booleans, or base64(), encrypted() or
   * hidden() values.
   * @param {string} functionName
   * @param {Record<string, unknown>} [params]
   * @param {CallOptions} [options]
   * @returns {Promise<string>}
   */
  async call(functionName, params = {}, options = {}) {
    if (typeof functionName !== "string" || functionName === "") {
      throw new QuillmarkError(ErrorCode.BAD_ARGUMENT, "The function name must be text");
    }
    const answer = await this.#sessionCall({
      ...params, FunctionName: functionName, hide_result: options.hideResult ? "true" : undefined,
    }, options, { safe: options.idempotent === true });
    const refused = errorForResult(answer.result);
    if (refused) throw this.#refusal(refused);
    if (answer.result === undefined) throw new QuillmarkError(ErrorCode.BAD_ANSWER, "The service's answer has no result");
    return answer.result;
  }

  /**
   * Stores a value in the service's value store, readable by the pages whose
   * host matches one of `domains` (patterns: "a.example", ".example.org",
   * "intranet.", "*"). The value travels Base64-encoded, so any text survives.
   * @param {string} channel
   * @param {string|ReturnType<typeof encrypted>} value
   * @param {{domains?: string[]|string, timeoutMinutes?: number, signal?: AbortSignal}} [options]
   *   domains: this page's host by default; timeoutMinutes: expiry after each read, 0 for none
   */
  async setValue(channel, value, { domains, timeoutMinutes = 0, signal } = {}) {
    const list = domains ?? [globalThis.location?.hostname ?? ""];
    if (!Number.isInteger(timeoutMinutes) || timeoutMinutes < 0) {
      throw new QuillmarkError(ErrorCode.BAD_ARGUMENT, "timeoutMinutes must be a whole number, 0 or more");
    }
    const answer = await this.#sessionCall({
      FunctionName: "setQuillmarkValue", channel, domain_list: Array.isArray(list) ? list.join(";") : list,
      timeout: String(timeoutMinutes), value: typeof value === "string" ? base64(value) : value,
    }, { signal }, { safe: true });
    if (answer.result !== "0") {
      throw this.#refusal(errorForResult(answer.result) ??
        new QuillmarkError(ErrorCode.BAD_ANSWER, `The value store answered ${JSON.stringify(answer.result)}`));
    }
  }

  /**
   * Reads a channel's value: the empty text when the channel is unknown, this
   * page's host is not allowed, or the value has expired.
   * @param {string} channel
   * @param {{signal?: AbortSignal}} [options]
   * @returns {Promise<string>}
   */
  async getValue(channel, { signal } = {}) {
    const answer = await this.#sessionCall({ FunctionName: "getQuillmarkValue", channel }, { signal }, { safe: true });
    // 61001 here may also mean an unreadable value (it still is in the new
    // session the call was repeated in): the session is kept.
    const refused = errorForResult(answer.result);
    if (refused) throw refused;
    return answer.result ?? "";
  }

  /**
   * Ends the session. A browser-mode session keeps its adapter loaded (and
   * its id usable with connect({sessionId})); any other is released.
   * @param {{signal?: AbortSignal}} [options]
   */
  async close({ signal } = {}) {
    await this.#end("QuillmarkClose", signal);
  }

  /**
   * Releases the session's adapter, in browser mode too.
   * @param {{signal?: AbortSignal}} [options]
   */
  async release({ signal } = {}) {
    await this.#end("QuillmarkForceRelease", signal);
  }

  async #end(functionName, signal) {
    if (this.sessionId === null) return;
    const answer = await this.#sessionCall({ FunctionName: functionName }, { signal }, { reconnect: false });
    this.sessionId = null;
    this.versions = null;
    this.info = null;
    const refused = errorForResult(answer.result);
    if (refused && refused.code !== ErrorCode.SESSION_UNKNOWN) throw refused;
  }

  #refusal(error) {
    if (error.code === ErrorCode.SESSION_UNKNOWN) this.sessionId = null;
    return error;
  }

  async #exclusive(fn) {
    if (this.running) {
      throw new QuillmarkError(ErrorCode.BUSY, "A call of this session is still running; wait for it or use another client");
    }
    this.running = true;
    try {
      return await fn();
    } finally {
      this.running = false;
    }
  }

  /**
   * Sends a request of the session. When the service no longer knows the
   * session (61001: it restarted, or ended the session to make room) or was
   * gone from its listener, a new session is opened once; a call that is
   * `safe` (it changes nothing, or the same again does no harm) is then sent
   * again, any other fails with SESSION_LOST, since it may have had its
   * effect before the session was lost.
   * @param {Record<string, unknown>} params
   * @param {CallOptions} options
   * @param {{safe?: boolean, reconnect?: boolean}} [retry]
   */
  async #sessionCall(params, options, { safe = false, reconnect = true } = {}) {
    return this.#exclusive(async () => {
      if (this.sessionId === null) throw new QuillmarkError(ErrorCode.NOT_CONNECTED, "Connect first");
      let lost;
      try {
        const answer = await this.#request(params, options);
        if (!reconnect || answer.result !== "61001") return answer;
        lost = errorForResult(answer.result);
      } catch (error) {
        if (!reconnect || !serviceGone.has(error)) throw error;
        lost = error;
      }
      await this.#reopen(serviceGone.has(lost), lost, options.signal);
      if (!safe) {
        throw new QuillmarkError(ErrorCode.SESSION_LOST,
          "The service lost the session (it restarted or ended the session) while this call may have had its " +
          "effect; a new session is open: ask the user again and repeat the call", { cause: lost });
      }
      return this.#request(params, options);
    });
  }

  /** @param {Record<string, unknown>} params @param {CallOptions} options */
  async #request(params, options) {
    const full = { ...params, SessionId: this.sessionId };
    if (!options.mainThread) {
      return this.#send(full, { timeoutMs: options.timeoutMs ?? this.options.callTimeoutMs, signal: options.signal });
    }
    const limit = deadline(options.timeoutMs ?? this.options.mainThreadTimeoutMs, options.signal);
    try {
      return await withMainThreadTurn(this.locks, limit.signal, () => this.#mainThreadCall(full, limit.signal));
    } catch (error) {
      if (limit.timedOut) {
        throw new QuillmarkError(ErrorCode.TIMEOUT, "The main-thread call did not finish in time", { cause: error });
      }
      if (options.signal?.aborted) {
        throw new QuillmarkError(ErrorCode.ABORTED, "The call was aborted", { cause: options.signal.reason });
      }
      throw error;
    } finally {
      limit.done();
    }
  }

  // Sends a marked request and asks again on every heartbeat. The service
  // keeps a result it could not hand over until a request of this origin
  // collects it, so a call this page gave up on is collected (and dropped)
  // before the next one starts, or that one would receive the old result.
  async #mainThreadCall(params, signal) {
    // Each request waits up to 7 seconds in the service; only the call's own
    // time limit (the signal) ends the exchange.
    const send = (p) => this.#send(p, { timeoutMs: this.options.mainThreadTimeoutMs, signal, mainThread: true });
    if (this.#staleSlot()) {
      await mainThreadExchange(() => send({ SessionId: params.SessionId, FunctionName: "QuillmarkEcho" }));
      this.#setStaleSlot(false);
    }
    this.#setStaleSlot(true);
    const answer = await mainThreadExchange(() => send(params));
    this.#setStaleSlot(false);
    return answer;
  }

  #staleSlot() {
    return moduleState.staleSlot || storageGet(this.storage, STALE_SLOT_KEY) === "1";
  }

  #setStaleSlot(left) {
    moduleState.staleSlot = left;
    storageSet(this.storage, STALE_SLOT_KEY, left ? "1" : null);
  }

  /**
   * Sends one request to the known listener and classifies a failure to
   * answer: permission withdrawn, the service gone, or the service up but
   * closing this request without an answer.
   */
  async #send(params, { timeoutMs, signal, mainThread = false }) {
    const json = await encodeRequest(params, {
      mainThread, sharedSecret: this.sharedSecret, parameterIv: this.options.parameterIv, crypto: this.crypto,
    });
    const url = moduleState.listener;
    try {
      return await post(this.fetch, url, json, timeoutMs, signal);
    } catch (error) {
      if (!networkFailures.has(error)) throw error;
      const state = await loopbackPermission(this.permissions);
      if (state === "denied") throw permissionError(state, [], error);
      let alive = false;
      try {
        alive = isServiceAnswer(await post(this.fetch, url, PROBE, this.options.probeTimeoutMs, signal));
      } catch (probeError) {
        if (probeError.code === ErrorCode.ABORTED) throw probeError;
      }
      if (alive) {
        throw new QuillmarkError(ErrorCode.NO_ANSWER,
          "The service closed the connection without answering this request", { cause: error });
      }
      this.#remember(null);
      this.sessionId = null;
      const gone = new QuillmarkError(ErrorCode.SERVICE_NOT_RUNNING,
        `The service stopped answering at ${url}. ${UNREACHABLE_TEXT}.`, { cause: error, tried: [{ url, outcome: "no connection" }] });
      serviceGone.add(gone);
      throw gone;
    }
  }
}

/**
 * The heartbeat loop of a main-thread call: sends, and sends again as long as
 * the answer is a heartbeat. The service holds each request up to 7 seconds,
 * so asking again at once does not spin.
 * @param {() => Promise<Record<string, string>>} send
 * @returns {Promise<Record<string, string>>}
 */
export async function mainThreadExchange(send) {
  for (;;) {
    const answer = await send();
    if (answer.result !== "heartbeat") return answer;
  }
}

// ---- the card signing adapter ------------------------------------------------

/**
 * @typedef {object} Certificate
 * @property {string} id the certificate's PKCS#11 URL
 * @property {string} label
 * @property {string} token
 * @property {string} subject
 * @property {string} issuer
 * @property {string} serial
 * @property {string} notBefore
 * @property {string} notAfter
 * @property {"RSA"|"EC"} keyType
 * @property {string} certificate Base64 DER
 * @property {Uint8Array} der the certificate's DER bytes
 */

/**
 * How long a card function may take unless the client's mainThreadTimeoutMs
 * or the call's timeoutMs says otherwise: the adapter's question about the
 * site and its PIN dialog may each stay open for 120 s, then the token works.
 */
export const CARD_CALL_TIMEOUT_MS = 270000;

/**
 * The Web eID authentication token the card signing adapter's Authenticate
 * answers: the signature is over hash(origin) || hash(challenge), hashed with
 * the algorithm's hash, origin being the page's origin and challenge the
 * server's nonce text.
 * @typedef {object} AuthToken
 * @property {string} unverifiedCertificate Base64 DER of the signing certificate
 * @property {string} algorithm "ES256", "ES384", "ES512", "RS256", "RS384", "RS512", "PS256", "PS384" or "PS512"
 * @property {string} signature Base64
 * @property {"web-eid:1.0"} format
 * @property {string} appVersion a URL naming the program that made the token
 */

/**
 * The card signing adapter's functions on a client opened with
 * PATH_ID.CARD_SIGN. Every function runs as a main-thread call: the user may
 * take a while to answer the adapter's dialogs, and the heartbeats keep the
 * page waiting meanwhile while the service stays free for other pages. Its
 * time limit is the call's `timeoutMs`, else the client's
 * `mainThreadTimeoutMs` when it was given, else 270 s, time for both dialogs.
 *
 * Before a site's first use of the card the adapter asks the user whether
 * this site may use it ("Allow always", "Allow once", "Deny"), so any of the
 * functions may wait for that answer and may fail with USER_DENIED (the
 * user said no; the answer holds for the rest of the page visit and, for
 * 30 s, for every visit of the origin, so asking again at once gets
 * USER_DENIED without a question) or CONSENT_REQUIRED
 * (no question could be shown: the user approves the site with
 * `quillmark-setup sites allow <origin>`).
 *
 * After the service restarted, getCertificates() is sent again in a new
 * session; sign(), signCMS() and authenticate() fail with SESSION_LOST (the
 * user may have entered the PIN already), and the page asks the user again.
 */
export class CardSign {
  /** @param {QuillmarkClient} client a client of PATH_ID.CARD_SIGN, connected */
  constructor(client) {
    /** The client underneath: close() or release() it when done. */
    this.client = client;
  }

  /**
   * A client for the card signing adapter, connected.
   * @param {ClientOptions} [options]
   * @returns {Promise<CardSign>} its `info` holds what connect() found
   */
  static async connect(options = {}) {
    const client = new QuillmarkClient({ pathId: PATH_ID.CARD_SIGN, ...options });
    await client.connect();
    return new CardSign(client);
  }

  /**
   * What the client's connect() found: versions and listener (current after
   * a reconnect), or null when the client is not connected.
   * @returns {ConnectionInfo|null}
   */
  get info() {
    return this.client.info;
  }

  /**
   * The certificates on the present tokens that have a private key beside them.
   * @param {{timeoutMs?: number, signal?: AbortSignal}} [options]
   * @returns {Promise<Certificate[]>}
   */
  async getCertificates({ timeoutMs, signal } = {}) {
    const answer = await this.#call("GetCertificates", {}, { timeoutMs, signal, idempotent: true });
    if (!Array.isArray(answer.certificates)) throw badAdapterAnswer("GetCertificates", "no certificate list");
    return answer.certificates.map((entry) => ({ ...entry, der: adapterBytes("GetCertificates", entry.certificate) }));
  }

  /**
   * Signs data (or a digest already made) with the key of a certificate.
   * hashAlgorithm is required with a digest (the adapter cannot tell which
   * hash made it) and defaults to SHA-256 with data.
   * @param {{certificateId: string, data?: Uint8Array|ArrayBuffer|string, digest?: Uint8Array|ArrayBuffer,
   *          hashAlgorithm?: "SHA-256"|"SHA-384"|"SHA-512", scheme?: "RSA-PKCS1-v1_5"|"RSA-PSS"|"ECDSA",
   *          pin?: string, timeoutMs?: number, signal?: AbortSignal}} request
   *   pin: sent encrypted; without it the adapter asks the user
   * @returns {Promise<{signature: Uint8Array, scheme: string, hashAlgorithm: string}>} the signature's bytes
   *   (bytesToBase64() gives the Base64 text); ECDSA signatures in DER
   */
  async sign(request) {
    if ((request.data === undefined) === (request.digest === undefined)) {
      throw new QuillmarkError(ErrorCode.BAD_ARGUMENT, "Give either data or digest");
    }
    if (request.digest !== undefined && request.hashAlgorithm === undefined) {
      throw new QuillmarkError(ErrorCode.BAD_ARGUMENT, "A digest needs its hashAlgorithm");
    }
    const answer = await this.#call("Sign", {
      CertificateId: request.certificateId,
      Data: request.data === undefined ? undefined : bytesToBase64(toBytes(request.data)),
      Digest: request.digest === undefined ? undefined : bytesToBase64(toBytes(request.digest)),
      HashAlgorithm: request.hashAlgorithm ?? "SHA-256",
      Scheme: request.scheme,
      Pin: request.pin === undefined ? undefined : encrypted(request.pin),
    }, { timeoutMs: request.timeoutMs, signal: request.signal });
    return { signature: adapterBytes("Sign", answer.signature), scheme: answer.scheme, hashAlgorithm: answer.hashAlgorithm };
  }

  /**
   * Makes a detached CMS SignedData over data with the signing certificate
   * and a signing-time attribute.
   * @param {{certificateId: string, data: Uint8Array|ArrayBuffer|string,
   *          hashAlgorithm?: "SHA-256"|"SHA-384"|"SHA-512", pin?: string, timeoutMs?: number, signal?: AbortSignal}} request
   * @returns {Promise<{cms: Uint8Array}>} DER bytes
   */
  async signCMS(request) {
    const answer = await this.#call("SignCMS", {
      CertificateId: request.certificateId,
      Data: bytesToBase64(toBytes(request.data)),
      HashAlgorithm: request.hashAlgorithm ?? "SHA-256",
      Pin: request.pin === undefined ? undefined : encrypted(request.pin),
    }, { timeoutMs: request.timeoutMs, signal: request.signal });
    return { cms: adapterBytes("SignCMS", answer.cms) };
  }

  /**
   * Proves the user holds a card's key: the card signs the server's challenge
   * bound to this page's origin. The server checks the token (and the
   * certificate's chain); verifyAuthToken() checks it in the page.
   * @param {string} challenge the server's nonce: Base64 text of at least 32 bytes
   * @param {{certificateId?: string, pin?: string, timeoutMs?: number, signal?: AbortSignal}} [options]
   *   certificateId: the key to use (else the adapter chooses); pin: sent encrypted, else the adapter asks
   * @returns {Promise<AuthToken>}
   */
  async authenticate(challenge, { certificateId, pin, timeoutMs, signal } = {}) {
    let size = 0;
    try {
      size = typeof challenge === "string" ? base64ToBytes(challenge).length : 0;
    } catch {
      // reported below
    }
    if (size < 32) {
      throw new QuillmarkError(ErrorCode.BAD_ARGUMENT, "The challenge must be Base64 text of at least 32 bytes");
    }
    const token = await this.#call("Authenticate", {
      Challenge: challenge, CertificateId: certificateId, Pin: pin === undefined ? undefined : encrypted(pin),
    }, { timeoutMs, signal });
    for (const field of ["unverifiedCertificate", "algorithm", "signature", "appVersion"]) {
      if (typeof token[field] !== "string" || token[field] === "") {
        throw badAdapterAnswer("Authenticate", `no ${field}`);
      }
    }
    if (token.format !== "web-eid:1.0") throw badAdapterAnswer("Authenticate", "an unknown token format");
    return /** @type {AuthToken} */ ({
      unverifiedCertificate: token.unverifiedCertificate, algorithm: token.algorithm, signature: token.signature,
      format: token.format, appVersion: token.appVersion,
    });
  }

  /**
   * @param {string} functionName
   * @param {Record<string, unknown>} params
   * @param {{timeoutMs?: number, signal?: AbortSignal, idempotent?: boolean}} options
   */
  async #call(functionName, params, { timeoutMs, signal, idempotent = false }) {
    const limit = timeoutMs ?? this.client.givenOptions.mainThreadTimeoutMs ?? CARD_CALL_TIMEOUT_MS;
    const options = { mainThread: true, timeoutMs: limit, signal, idempotent };
    return parseCardSignAnswer(functionName, await this.client.call(functionName, params, options));
  }
}

function badAdapterAnswer(functionName, what) {
  return new QuillmarkError(ErrorCode.BAD_ANSWER, `The card signing adapter's answer to ${functionName} has ${what}`);
}

/** The bytes of a Base64 field of an adapter's answer. */
function adapterBytes(functionName, text) {
  try {
    if (typeof text === "string" && text !== "") return base64ToBytes(text);
  } catch {
    // reported below
  }
  throw badAdapterAnswer(functionName, "a missing or broken Base64 field");
}

/**
 * Parses a card signing answer; its `{"error": {code, message}}` form becomes
 * a QuillmarkError with the adapter's code.
 * @param {string} functionName
 * @param {string} text
 * @returns {Record<string, any>}
 */
export function parseCardSignAnswer(functionName, text) {
  let answer;
  try {
    answer = JSON.parse(text);
  } catch (error) {
    throw new QuillmarkError(ErrorCode.BAD_ANSWER,
      `The answer to ${functionName} is not JSON: is the card signing adapter installed?`, { cause: error });
  }
  if (answer === null || typeof answer !== "object") throw badAdapterAnswer(functionName, "no object");
  if (answer.error !== undefined) {
    const { code, message, retriesLeft } = answer.error ?? {};
    if (typeof code !== "string" || code === "") throw badAdapterAnswer(functionName, "an error without a code");
    throw new QuillmarkError(code, typeof message === "string" ? message : code,
      { retriesLeft: Number.isInteger(retriesLeft) ? retriesLeft : undefined });
  }
  return answer;
}
