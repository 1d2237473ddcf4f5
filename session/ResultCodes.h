// ResultCodes: the dispatcher's result codes, answered to pages as decimal
// text under "result". Header only; no state.
#pragma once

constexpr int kQuillmarkResultOk = 0;
constexpr int kQuillmarkInvalidSession = 61001;
constexpr int kQuillmarkMissingKey = 61005;
constexpr int kQuillmarkOutOfPathTable = 61009;
constexpr int kQuillmarkServerVersionFail = 61203;
constexpr int kQuillmarkAdapterVersionFail = 61204;
constexpr int kQuillmarkLoadFail = 61902;
constexpr int kQuillmarkNoEntryPoint = 61906;
// A new session found every slot held by a session whose call runs.
constexpr int kQuillmarkSessionsBusy = 61908;
// Every request worker is busy with a long call: the request is refused.
constexpr int kQuillmarkWorkersBusy = 61909;
// Range of the error codes an adapter may answer to the version query.
constexpr int kQuillmarkAdapterCodeFirst = 61000;
constexpr int kQuillmarkAdapterCodeLast = 61999;
