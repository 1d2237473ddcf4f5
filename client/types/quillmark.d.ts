/**
 * A plain-language text for the user about an error of this module (or any
 * other error), in `lang` ("de", "de-AT", ...) where errorMessages has it,
 * else in English.
 * @param {unknown} error
 * @param {{lang?: string}} [options]
 * @returns {string}
 */
export function describeError(error: unknown, { lang }?: {
    lang?: string;
}): string;
/**
 * The error for a `result` text, or null when it is no refusal. Outside the
 * opening of a session only the service's own codes count: there a number is
 * otherwise the adapter's answer.
 * @param {string|undefined} result
 * @param {{opening?: boolean}} [context] opening: the echo that opens a session,
 *   where any code from 61000 to 61999 is the adapter refusing the session
 * @returns {QuillmarkError|null}
 */
export function errorForResult(result: string | undefined, context?: {
    opening?: boolean;
}): QuillmarkError | null;
/** @param {Uint8Array} bytes @returns {string} */
export function bytesToBase64(bytes: Uint8Array): string;
/** @param {string} text Base64 (standard alphabet) @returns {Uint8Array} */
export function base64ToBytes(text: string): Uint8Array;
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
export function encryptParameterValue(text: string, sharedSecret: string, ivHex?: string, cryptoImpl?: Crypto): Promise<string>;
/**
 * A parameter sent as Base64 with its `<key>_QuillmarkBase64Flag` marker: for
 * text holding backslashes or control characters, and for bytes.
 * @param {string|Uint8Array|ArrayBuffer} value
 */
export function base64(value: string | Uint8Array | ArrayBuffer): Readonly<{
    [ENCODED]: string;
    value: string | ArrayBuffer | Uint8Array<ArrayBufferLike>;
}>;
/**
 * A parameter sent encrypted with its `<key>_QuillmarkEncryptFlag` marker and
 * the client's shared secret.
 * @param {string} value
 */
export function encrypted(value: string): Readonly<{
    [ENCODED]: string;
    value: string;
}>;
/**
 * A parameter the service masks on its console (`<key>_QuillmarkHide`).
 * @param {string|number} value
 */
export function hidden(value: string | number): Readonly<{
    [ENCODED]: string;
    value: string | number;
}>;
/**
 * Builds the flat JSON text of a request: one member per parameter, the
 * markers of base64(), encrypted() and hidden() values beside them, the
 * shared secret when a value is encrypted, and the main-thread marker,
 * written exactly as the service looks for it.
 * @param {Record<string, any>} params undefined and null values are left out
 * @param {{mainThread?: boolean, sharedSecret?: string, parameterIv?: string, crypto?: Crypto}} [options]
 * @returns {Promise<string>}
 */
export function encodeRequest(params: Record<string, any>, options?: {
    mainThread?: boolean;
    sharedSecret?: string;
    parameterIv?: string;
    crypto?: Crypto;
}): Promise<string>;
/**
 * Decodes an answer body: a JSON object whose values are Base64 text.
 * @param {string} body
 * @returns {Record<string, string>}
 */
export function decodeAnswer(body: string): Record<string, string>;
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
export function defaultListeners(): string[];
/**
 * The heartbeat loop of a main-thread call: sends, and sends again as long as
 * the answer is a heartbeat. The service holds each request up to 7 seconds,
 * so asking again at once does not spin.
 * @param {() => Promise<Record<string, string>>} send
 * @returns {Promise<Record<string, string>>}
 */
export function mainThreadExchange(send: () => Promise<Record<string, string>>): Promise<Record<string, string>>;
/**
 * Parses a card signing answer; its `{"error": {code, message}}` form becomes
 * a QuillmarkError with the adapter's code.
 * @param {string} functionName
 * @param {string} text
 * @returns {Record<string, any>}
 */
export function parseCardSignAnswer(functionName: string, text: string): Record<string, any>;
/** The ports the service listens on, in the order they are tried. */
export const SERVICE_PORTS: readonly number[];
/** The host names the service answers under (its certificate names both). */
export const SERVICE_HOSTS: readonly string[];
/** The adapters of the service's path table. */
export const PATH_ID: Readonly<{
    CARD_SIGN: "A41C7E90D3B2456F8E1A0C9D7B3F6E21";
    CHIP_PAY: "5E8D2B7A19C04F63A7D1E0B94C2F8A36";
}>;
/** The parameter IV of a default build (hexadecimal). */
export const DEFAULT_PARAMETER_IV: "5156414C54484552303132333435363F";
/** Stable error codes; every QuillmarkError carries one of these. */
export const ErrorCode: Readonly<{
    SERVICE_NOT_RUNNING: "SERVICE_NOT_RUNNING";
    PERMISSION_DENIED: "PERMISSION_DENIED";
    TIMEOUT: "TIMEOUT";
    ABORTED: "ABORTED";
    NO_ANSWER: "NO_ANSWER";
    BAD_ANSWER: "BAD_ANSWER";
    BUSY: "BUSY";
    NOT_CONNECTED: "NOT_CONNECTED";
    BAD_ARGUMENT: "BAD_ARGUMENT";
    SESSION_REFUSED: "SESSION_REFUSED";
    /** The session was lost while a call that may have had its effect ran; a new one is open. */
    SESSION_LOST: "SESSION_LOST";
    SESSION_UNKNOWN: "SESSION_UNKNOWN";
    VALUE_ARGUMENT_MISSING: "VALUE_ARGUMENT_MISSING";
    ADAPTER_NOT_ALLOWED: "ADAPTER_NOT_ALLOWED";
    ORIGIN_REFUSED: "ORIGIN_REFUSED";
    VALUE_CHANNELS_FULL: "VALUE_CHANNELS_FULL";
    VALUE_NOT_STORED: "VALUE_NOT_STORED";
    SERVER_VERSION_TOO_OLD: "SERVER_VERSION_TOO_OLD";
    ADAPTER_VERSION_TOO_OLD: "ADAPTER_VERSION_TOO_OLD";
    ADAPTER_NOT_LOADED: "ADAPTER_NOT_LOADED";
    HOST_REFUSED: "HOST_REFUSED";
    ADAPTER_NO_ENTRY_POINT: "ADAPTER_NO_ENTRY_POINT";
    /** Every session a new one could replace is running an adapter call. */
    SESSIONS_BUSY: "SESSIONS_BUSY";
    /** Every request worker of the service is running a call. */
    WORKERS_BUSY: "WORKERS_BUSY";
    ADAPTER_REFUSED: "ADAPTER_REFUSED";
    TOKEN_NOT_PRESENT: "TOKEN_NOT_PRESENT";
    CERTIFICATE_NOT_FOUND: "CERTIFICATE_NOT_FOUND";
    PIN_REQUIRED: "PIN_REQUIRED";
    PIN_INCORRECT: "PIN_INCORRECT";
    PIN_LOCKED: "PIN_LOCKED";
    USER_CANCELLED: "USER_CANCELLED";
    /** The user answered "Deny" when asked whether this site may use the card. */
    USER_DENIED: "USER_DENIED";
    /** This site is not approved to use the card and the user could not be asked. */
    CONSENT_REQUIRED: "CONSENT_REQUIRED";
    BAD_REQUEST: "BAD_REQUEST";
    UNSUPPORTED_ALGORITHM: "UNSUPPORTED_ALGORITHM";
    DEVICE_ERROR: "DEVICE_ERROR";
}>;
/**
 * Texts for the user, by language and error code: a text, or a function of
 * the error that makes one. A page adds a language with
 * `errorMessages.de = {...}`; a code its language lacks is told in English.
 * @type {Record<string, Record<string, string|((error: QuillmarkError) => string)>>}
 */
export const errorMessages: Record<string, Record<string, string | ((error: QuillmarkError) => string)>>;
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
    constructor(code: string, message: string, details?: {
        result?: number;
        permissionState?: string;
        tried?: Array<{
            url: string;
            outcome: string;
        }>;
        retriesLeft?: number;
        cause?: unknown;
    });
    code: string;
    result: number | null;
    permissionState: string | null;
    tried: {
        url: string;
        outcome: string;
    }[];
    retriesLeft: number | null;
}
export class QuillmarkClient {
    /** @param {ClientOptions} [options] */
    constructor(options?: ClientOptions);
    /** @type {Readonly<ClientOptions>} the options as given, without the defaults */
    givenOptions: Readonly<ClientOptions>;
    options: {
        /**
         * the adapter, a row of the service's path table (see PATH_ID)
         */
        pathId?: string | undefined;
        /**
         * adapter folder, with comName, when there is no pathId
         */
        libDir?: string | undefined;
        /**
         * adapter name, with libDir
         */
        comName?: string | undefined;
        /**
         * lowest acceptable service version ("1.0.0.0")
         */
        minServerVersion: string;
        /**
         * lowest acceptable adapter version
         */
        minLibVersion?: string | undefined;
        /**
         * reads `<installerName>Version.txt` into installerVersion
         */
        installerName?: string | undefined;
        /**
         * the session keeps its adapter loaded through close() (false)
         */
        browserMode: boolean;
        /**
         * key text of encrypted values, at least 32 bytes (random per client)
         */
        sharedSecret?: string | undefined;
        /**
         * the service build's parameter IV (DEFAULT_PARAMETER_IV)
         */
        parameterIv: string;
        /**
         * base URLs to try, in order (all hosts and ports)
         */
        listeners: string[];
        /**
         * time for one listener to answer while searching (2000)
         */
        probeTimeoutMs: number;
        /**
         * time for the user to answer the browser's permission question (60000)
         */
        permissionTimeoutMs: number;
        /**
         * time for an ordinary call (30000)
         */
        callTimeoutMs: number;
        /**
         * time for a main-thread call with all its heartbeats (120000)
         */
        mainThreadTimeoutMs: number;
        fetch?: typeof fetch | undefined;
        permissions?: Permissions | undefined;
        /**
         * where the listener is remembered (localStorage)
         */
        storage?: Storage | null | undefined;
        locks?: LockManager | undefined;
        crypto?: Crypto | undefined;
    };
    fetch: typeof fetch;
    permissions: Permissions;
    storage: Storage | null;
    locks: LockManager | undefined;
    crypto: Crypto;
    sharedSecret: string;
    /** @type {string|null} */
    sessionId: string | null;
    /** @type {{serverVersion: string, libVersion: string, installerVersion: string|null}|null} */
    versions: {
        serverVersion: string;
        libVersion: string;
        installerVersion: string | null;
    } | null;
    /** @type {ConnectionInfo|null} what connect() found, while connected */
    info: ConnectionInfo | null;
    running: boolean;
    /** The listener this client talks to, once found. */
    get url(): null;
    get connected(): boolean;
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
    discover({ signal }?: {
        signal?: AbortSignal;
    }): Promise<string>;
    /**
     * Opens the session: finds the service, loads the adapter and checks the
     * versions. With `sessionId`, takes up a session that is still open (a
     * browser-mode session of an earlier page).
     * @param {{sessionId?: string, signal?: AbortSignal, timeoutMs?: number}} [options]
     * @returns {Promise<ConnectionInfo>} also kept as `info`
     */
    connect({ sessionId, signal, timeoutMs }?: {
        sessionId?: string;
        signal?: AbortSignal;
        timeoutMs?: number;
    }): Promise<ConnectionInfo>;
    /**
     * Calls a function of the session's adapter and returns its answer text.
     * Values may be text, numbers, booleans, or base64(), encrypted() or
     * hidden() values.
     * @param {string} functionName
     * @param {Record<string, unknown>} [params]
     * @param {CallOptions} [options]
     * @returns {Promise<string>}
     */
    call(functionName: string, params?: Record<string, unknown>, options?: CallOptions): Promise<string>;
    /**
     * Stores a value in the service's value store, readable by the pages whose
     * host matches one of `domains` (patterns: "a.example", ".example.org",
     * "intranet.", "*"). The value travels Base64-encoded, so any text survives.
     * @param {string} channel
     * @param {string|ReturnType<typeof encrypted>} value
     * @param {{domains?: string[]|string, timeoutMinutes?: number, signal?: AbortSignal}} [options]
     *   domains: this page's host by default; timeoutMinutes: expiry after each read, 0 for none
     */
    setValue(channel: string, value: string | ReturnType<typeof encrypted>, { domains, timeoutMinutes, signal }?: {
        domains?: string[] | string;
        timeoutMinutes?: number;
        signal?: AbortSignal;
    }): Promise<void>;
    /**
     * Reads a channel's value: the empty text when the channel is unknown, this
     * page's host is not allowed, or the value has expired.
     * @param {string} channel
     * @param {{signal?: AbortSignal}} [options]
     * @returns {Promise<string>}
     */
    getValue(channel: string, { signal }?: {
        signal?: AbortSignal;
    }): Promise<string>;
    /**
     * Ends the session. A browser-mode session keeps its adapter loaded (and
     * its id usable with connect({sessionId})); any other is released.
     * @param {{signal?: AbortSignal}} [options]
     */
    close({ signal }?: {
        signal?: AbortSignal;
    }): Promise<void>;
    /**
     * Releases the session's adapter, in browser mode too.
     * @param {{signal?: AbortSignal}} [options]
     */
    release({ signal }?: {
        signal?: AbortSignal;
    }): Promise<void>;
    #private;
}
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
export const CARD_CALL_TIMEOUT_MS: 270000;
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
    /**
     * A client for the card signing adapter, connected.
     * @param {ClientOptions} [options]
     * @returns {Promise<CardSign>} its `info` holds what connect() found
     */
    static connect(options?: ClientOptions): Promise<CardSign>;
    /** @param {QuillmarkClient} client a client of PATH_ID.CARD_SIGN, connected */
    constructor(client: QuillmarkClient);
    /** The client underneath: close() or release() it when done. */
    client: QuillmarkClient;
    /**
     * What the client's connect() found: versions and listener (current after
     * a reconnect), or null when the client is not connected.
     * @returns {ConnectionInfo|null}
     */
    get info(): ConnectionInfo | null;
    /**
     * The certificates on the present tokens that have a private key beside them.
     * @param {{timeoutMs?: number, signal?: AbortSignal}} [options]
     * @returns {Promise<Certificate[]>}
     */
    getCertificates({ timeoutMs, signal }?: {
        timeoutMs?: number;
        signal?: AbortSignal;
    }): Promise<Certificate[]>;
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
    sign(request: {
        certificateId: string;
        data?: Uint8Array | ArrayBuffer | string;
        digest?: Uint8Array | ArrayBuffer;
        hashAlgorithm?: "SHA-256" | "SHA-384" | "SHA-512";
        scheme?: "RSA-PKCS1-v1_5" | "RSA-PSS" | "ECDSA";
        pin?: string;
        timeoutMs?: number;
        signal?: AbortSignal;
    }): Promise<{
        signature: Uint8Array;
        scheme: string;
        hashAlgorithm: string;
    }>;
    /**
     * Makes a detached CMS SignedData over data with the signing certificate
     * and a signing-time attribute.
     * @param {{certificateId: string, data: Uint8Array|ArrayBuffer|string,
     *          hashAlgorithm?: "SHA-256"|"SHA-384"|"SHA-512", pin?: string, timeoutMs?: number, signal?: AbortSignal}} request
     * @returns {Promise<{cms: Uint8Array}>} DER bytes
     */
    signCMS(request: {
        certificateId: string;
        data: Uint8Array | ArrayBuffer | string;
        hashAlgorithm?: "SHA-256" | "SHA-384" | "SHA-512";
        pin?: string;
        timeoutMs?: number;
        signal?: AbortSignal;
    }): Promise<{
        cms: Uint8Array;
    }>;
    /**
     * Proves the user holds a card's key: the card signs the server's challenge
     * bound to this page's origin. The server checks the token (and the
     * certificate's chain); verifyAuthToken() checks it in the page.
     * @param {string} challenge the server's nonce: Base64 text of at least 32 bytes
     * @param {{certificateId?: string, pin?: string, timeoutMs?: number, signal?: AbortSignal}} [options]
     *   certificateId: the key to use (else the adapter chooses); pin: sent encrypted, else the adapter asks
     * @returns {Promise<AuthToken>}
     */
    authenticate(challenge: string, { certificateId, pin, timeoutMs, signal }?: {
        certificateId?: string;
        pin?: string;
        timeoutMs?: number;
        signal?: AbortSignal;
    }): Promise<AuthToken>;
    #private;
}
export type ClientOptions = {
    /**
     * the adapter, a row of the service's path table (see PATH_ID)
     */
    pathId?: string | undefined;
    /**
     * adapter folder, with comName, when there is no pathId
     */
    libDir?: string | undefined;
    /**
     * adapter name, with libDir
     */
    comName?: string | undefined;
    /**
     * lowest acceptable service version ("1.0.0.0")
     */
    minServerVersion?: string | undefined;
    /**
     * lowest acceptable adapter version
     */
    minLibVersion?: string | undefined;
    /**
     * reads `<installerName>Version.txt` into installerVersion
     */
    installerName?: string | undefined;
    /**
     * the session keeps its adapter loaded through close() (false)
     */
    browserMode?: boolean | undefined;
    /**
     * key text of encrypted values, at least 32 bytes (random per client)
     */
    sharedSecret?: string | undefined;
    /**
     * the service build's parameter IV (DEFAULT_PARAMETER_IV)
     */
    parameterIv?: string | undefined;
    /**
     * base URLs to try, in order (all hosts and ports)
     */
    listeners?: string[] | undefined;
    /**
     * time for one listener to answer while searching (2000)
     */
    probeTimeoutMs?: number | undefined;
    /**
     * time for the user to answer the browser's permission question (60000)
     */
    permissionTimeoutMs?: number | undefined;
    /**
     * time for an ordinary call (30000)
     */
    callTimeoutMs?: number | undefined;
    /**
     * time for a main-thread call with all its heartbeats (120000)
     */
    mainThreadTimeoutMs?: number | undefined;
    fetch?: typeof fetch | undefined;
    permissions?: Permissions | undefined;
    /**
     * where the listener is remembered (localStorage)
     */
    storage?: Storage | null | undefined;
    locks?: LockManager | undefined;
    crypto?: Crypto | undefined;
};
/**
 * What connect() found.
 */
export type ConnectionInfo = {
    /**
     * the session's id (eight characters of 0-9 and A-Z, then "_SID")
     */
    sessionId: string;
    /**
     * the service's version, e.g. "1.3.23.1214"
     */
    serverVersion: string;
    /**
     * the adapter's version, e.g. "1.2.0.0" for the card signing adapter
     */
    libVersion: string;
    /**
     * the installer's version, with the option installerName
     */
    installerVersion: string | null;
    /**
     * the listener that answered, e.g. "https://127.0.0.1:54722/"
     */
    url: string;
};
export type CallOptions = {
    /**
     * run on the service's main thread, asking again on every heartbeat
     */
    mainThread?: boolean | undefined;
    /**
     * overall time for the call
     */
    timeoutMs?: number | undefined;
    /**
     * the service masks the answer on its console
     */
    hideResult?: boolean | undefined;
    /**
     * the call changes nothing, or repeating it does no harm: when the session was
     * lost it is sent again in a new session, where any other call fails with SESSION_LOST
     */
    idempotent?: boolean | undefined;
    signal?: AbortSignal | undefined;
};
export type Certificate = {
    /**
     * the certificate's PKCS#11 URL
     */
    id: string;
    label: string;
    token: string;
    subject: string;
    issuer: string;
    serial: string;
    notBefore: string;
    notAfter: string;
    keyType: "RSA" | "EC";
    /**
     * Base64 DER
     */
    certificate: string;
    /**
     * the certificate's DER bytes
     */
    der: Uint8Array;
};
/**
 * The Web eID authentication token the card signing adapter's Authenticate
 * answers: the signature is over hash(origin) || hash(challenge), hashed with
 * the algorithm's hash, origin being the page's origin and challenge the
 * server's nonce text.
 */
export type AuthToken = {
    /**
     * Base64 DER of the signing certificate
     */
    unverifiedCertificate: string;
    /**
     * "ES256", "ES384", "ES512", "RS256", "RS384", "RS512", "PS256", "PS384" or "PS512"
     */
    algorithm: string;
    /**
     * Base64
     */
    signature: string;
    format: "web-eid:1.0";
    /**
     * a URL naming the program that made the token
     */
    appVersion: string;
};
declare const ENCODED: unique symbol;
export {};
