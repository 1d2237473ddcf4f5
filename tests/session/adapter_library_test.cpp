// Loading, copying and releasing adapters: real adapter libraries installed
// in a temporary execute folder, driven through the dispatcher.
#include "session/session_test_support.h"

using namespace sessiontest;

// ---- opening sessions --------------------------------------------------------------

TEST_F(SessionTest, EchoWithPathIdOpensSessionAndOnlyAsksForTheVersion) {
    Answer opened(call(echoOnCardSign()));
    const std::string id = opened.sessionId();
    // Eight characters plus the suffix make 12. In an id such as ABCDEFGH_SID the first character
    // outside digits and capitals is the underscore at index 8, which the next check uses to prove
    // the first eight.
    ASSERT_EQ(id.size(), 12u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"), 8u) << id;
    EXPECT_EQ(id.substr(8), "_SID");
    EXPECT_EQ(opened.get("ServerVersion"), "1.3.23.1214");
    EXPECT_EQ(opened.get("LibVersion"), "2.1.0.5");
    EXPECT_EQ(opened.result(), "0");
    // The new id comes back under SessionID, while requests pass it as SessionId. It is present
    // because this call opened the session; the repeated Echo below gets no id.
    EXPECT_EQ(opened.keys(), keysOf({"LibVersion", "result", "ServerVersion", "SessionID"}));

    const std::string copyName = "VALTHERONCardSignAdapter-" + id + ".dylib";
    const std::vector<Call> seen = calls();
    // Echo is answered by the dispatcher itself. The adapter is asked for its version once, while
    // loading, and never sees the Echo.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, "map");
    EXPECT_EQ(seen[0].text, "Quillmark_GetVersion");
    EXPECT_EQ(seen[0].image, copyName);
    const int slot = slotOf(id);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(adapterPathOf(slot), copy + "/" + copyName);
    EXPECT_EQ(browserModeOf(slot), 0u);

    // The same id reaches the session again; a changed letter case does not.
    Answer again(call({{"SessionId", id}, {"FunctionName", "ECHO"}}));
    // The function name was sent in capitals and still worked, so names ignore case although ids
    // do not.
    EXPECT_EQ(again.keys(), keysOf({"LibVersion", "result", "ServerVersion"}));
    EXPECT_EQ(again.get("LibVersion"), "2.1.0.5");
    std::string lower = id;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Answer refused(call({{"SessionId", lower}, {"FunctionName", "Echo"}}));
    EXPECT_EQ(refused.keys(), keysOf({"result"}));
    EXPECT_EQ(refused.result(), "61001");
    // An empty id asks for a new session.
    Answer fresh(call({{"SessionId", ""}, {"FunctionName", "QuillmarkRelease"}}));
    // A release name without an id opens a session just to hand out its id. No adapter is loaded
    // for it, which is why the call count below is still 1.
    EXPECT_EQ(fresh.keys(), keysOf({"SessionID"}));
    EXPECT_NE(fresh.sessionId(), id);
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(SessionTest, LocationModeIgnoresCaseAndLoadsTheFileAsNamed) {
    install("TestAdapterMapOnly", "valtheron", "valtheroncardsignadapter");
    Answer opened(call({{"FunctionName", "Echo"},
                        {"LibDir", "valtheron"},
                        {"ComName", "valtheroncardsignadapter"},
                        {"minServerVersion", "1.3.23.1214"}}));
    ASSERT_EQ(opened.result(), "0");
    const std::vector<Call> seen = calls();
    ASSERT_EQ(seen.size(), 1u);
    // The copy's name keeps the spelling of the request, not the capitals used elsewhere for this
    // adapter. The file was installed under the lower-case names, so this spelling is the one that
    // must be opened.
    EXPECT_EQ(seen[0].image, "valtheroncardsignadapter-" + opened.sessionId() + ".dylib");
}

TEST_F(SessionTest, AdaptersOutsideThePathTableAreRefused) {
    // In the first row a PathID that is not in the table is refused although the names beside it
    // are valid, so names do not rescue a bad id. The others try parent folders, a path that would
    // resolve to the right folder, an unlisted name and a missing ComName.
    const Params cases[] = {
        {{"PathID", "00000000000000000000000000000000"},
         {"LibDir", "VALTHERON"},
         {"ComName", "VALTHERONCardSignAdapter"}},
        {{"LibDir", ".."}, {"ComName", "VALTHERONCardSignAdapter"}},
        {{"LibDir", "VALTHERON"}, {"ComName", "../VALTHERONCardSignAdapter"}},
        {{"LibDir", "VALTHERON/../VALTHERON"}, {"ComName", "VALTHERONCardSignAdapter"}},
        {{"LibDir", "VALTHERON"}, {"ComName", "OtherAdapter"}},
        {{"LibDir", "VALTHERON"}},
    };
    for (const Params& paths : cases) {
        SCOPED_TRACE(jsonOf(paths));
        Params params = {{"FunctionName", "Echo"}, {"minServerVersion", "1.0.0.0"}};
        params.insert(params.end(), paths.begin(), paths.end());
        Answer refused(call(params));
        // A refusal carries no SessionID, so the caller never learns an id whose slot has already
        // been given back.
        EXPECT_EQ(refused.keys(), keysOf({"result"}));
        EXPECT_EQ(refused.result(), "61009");
        EXPECT_EQ(occupiedSlots(), 0);
        EXPECT_TRUE(copyFolderFiles().empty());
    }
    EXPECT_TRUE(calls().empty());
}

TEST_F(SessionTest, LoadFailuresReleaseTheSlotAndLeaveNoCopy) {
    // The second row's library is not installed.
    Answer missing(call(
        {{"FunctionName", "Echo"}, {"PathID", kChipPayPathId}, {"minServerVersion", "1.0.0.0"}}));
    EXPECT_EQ(missing.keys(), keysOf({"result"}));
    // This code stands for a library file that cannot be loaded. The next case has a file that is
    // present but exports no usable entry point, and gets a code of its own.
    EXPECT_EQ(missing.result(), "61902");

    install("TestAdapterNone");
    Answer noEntry(call(echoOnCardSign()));
    EXPECT_EQ(noEntry.keys(), keysOf({"result"}));
    EXPECT_EQ(noEntry.result(), "61906");

    EXPECT_EQ(occupiedSlots(), 0);
    // With no session left there is no oldest slot either, and -1 says so. A failed load must not
    // leave a stamp behind that would later look like a candidate for eviction.
    EXPECT_EQ(oldestSlot(), -1);
    EXPECT_TRUE(copyFolderFiles().empty());
}

// The map entry point wins when a library exports both. A library with only the text entry point
// gets the request as JSON and is unloaded without a release call.
TEST_F(SessionTest, EntryPointsAreChosenByWhatTheLibraryExports) {
    struct Case {
        const char* adapter;
        bool textAnswer;  // answered through callMethod with the JSON text
        bool releaseCall;
    };
    const Case cases[] = {
        {"TestAdapterBoth", false, true},
        {"TestAdapterMapOnly", false, true},
        {"TestAdapterTextOnly", true, false},
    };
    const Params request = {{"FunctionName", "Sign"},
                            {"PathID", kCardSignPathId},
                            {"minServerVersion", "1.3.23.1214"},
                            {"data", "abc"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.adapter);
        // Each round replaces the installed library. This takes effect because a session opens its
        // own copy, and the previous round's session was released at its end.
        install(c.adapter);
        clearCalls();
        Answer answer(call(request));
        // A single request opens the session and runs Sign. The text adapter must receive exactly
        // the JSON of the request, with no fields added.
        EXPECT_EQ(answer.result(), c.textAnswer ? "text:" + jsonOf(request) : "map:Sign");
        EXPECT_EQ(answer.get("LibVersion"), "2.1.0.5");
        Answer released(
            call({{"SessionId", answer.sessionId()}, {"FunctionName", "QuillmarkForceRelease"}}));

        std::vector<std::string> kinds;
        std::vector<std::string> texts;
        for (const Call& seen : calls()) {
            // Other kinds of records are left out, so that the comparison covers just the requests
            // made through the two entry points.
            if (seen.kind == "map" || seen.kind == "text") {
                kinds.push_back(seen.kind);
                texts.push_back(seen.text);
            }
        }
        const std::string kind = c.textAnswer ? "text" : "map";
        // The order is fixed: version query at load, then the caller's function, then release. For
        // the text adapter the version query is JSON too, and the list ends with the request.
        const std::vector<std::string> expectedTexts =
            c.textAnswer
                ? std::vector<std::string>{"{\"AdapterJsonKeyCheck\": \"true\", \"functionname\": "
                                           "\"Quillmark_GetVersion\", \"QuillmarkFunctionIndex\": "
                                           "\"-1\"}",
                                           jsonOf(request)}
                : std::vector<std::string>{"Quillmark_GetVersion", "Sign", "Quillmark_Release"};
        EXPECT_EQ(texts, expectedTexts);
        EXPECT_EQ(kinds, std::vector<std::string>(expectedTexts.size(), kind));
        // The emptiness test comes first because back() on an empty vector is undefined.
        EXPECT_EQ(c.releaseCall, !texts.empty() && texts.back() == "Quillmark_Release");
        EXPECT_TRUE(copyFolderFiles().empty());
    }
}

TEST_F(SessionTest, AdapterReadsTheMapsThroughTheCLayout) {
    const std::string id = openSession();
    Answer entries(
        call({{"SessionId", id}, {"FunctionName", "MapEntries"}, {"b", "2"}, {"A", "1"}}));
    // The adapter sees the keys sorted without regard to case: b comes before FunctionName, where
    // plain byte order would put it last. QuillmarkOrigin was not in the request; the dispatcher
    // adds it.
    EXPECT_EQ(entries.result(), "A=1;b=2;FunctionName=MapEntries;QuillmarkOrigin=" +
                                    std::string(kOrigin) + ";SessionId=" + id + ";");
    Answer released(call({{"SessionId", id}, {"FunctionName", "QuillmarkForceRelease"}}));
    // The dispatcher's own calls carry a negative function index, -1 for the version and -3 for
    // release. The MapEntries call in between is not listed, as it came from the caller.
    EXPECT_EQ(
        serviceMaps(),
        (std::vector<std::string>{
            "AdapterJsonKeyCheck=true;functionname=Quillmark_GetVersion;QuillmarkFunctionIndex=-1;",
            "AdapterJsonKeyCheck=true;functionname=Quillmark_Release;QuillmarkFunctionIndex=-3;"}));
}

TEST_F(SessionTest, EachSessionLoadsItsOwnCopy) {
    const std::string first = openSession();
    const std::string second = openSession();
    const std::string secondCopy = adapterPathOf(slotOf(second));
    // Distinct files matter because opening one path twice normally yields the same loaded image,
    // and the sessions would then share the adapter's global state.
    EXPECT_NE(adapterPathOf(slotOf(first)), secondCopy);

    Answer released(call({{"SessionId", first}, {"FunctionName", "QuillmarkForceRelease"}}));
    EXPECT_EQ(copyFolderFiles(), std::vector<std::string>{fs::path(secondCopy).filename()});
    // Unloading the first copy must leave the second one mapped and callable.
    Answer stillThere(call({{"SessionId", second}, {"FunctionName", "Sign"}}));
    EXPECT_EQ(stillThere.result(), "map:Sign");
    EXPECT_TRUE(fs::exists(installedPath()));
}

// ---- release -----------------------------------------------------------------------

TEST_F(SessionTest, BrowserModeKeepsTheAdapterUntilForceRelease) {
    // Both spellings must switch the mode on.
    for (const char* mode : {"1", "true"}) {
        SCOPED_TRACE(mode);
        const std::string id = openSession({{"QuillmarkMode", mode}});
        const int slot = slotOf(id);
        ASSERT_GE(slot, 0);
        EXPECT_EQ(browserModeOf(slot), 1u);

        testing::internal::CaptureStdout();
        Answer closed(call({{"SessionId", id}, {"FunctionName", "QuillmarkClose"}}));
        EXPECT_NE(captureEnd().find("[Browser mode] Skip release process"), std::string::npos);
        // The close is answered just like a real one, with no fields, so the caller cannot tell
        // that it was skipped. The Sign that follows shows the session and its adapter are still
        // there.
        EXPECT_TRUE(closed.keys().empty());
        Answer page(call({{"SessionId", id}, {"FunctionName", "Sign"}}));
        EXPECT_EQ(page.keys(), keysOf({"result"}));
        EXPECT_EQ(page.result(), "map:Sign");

        // Read before the release, since afterwards the slot no longer belongs to this session.
        const std::string copyFile = adapterPathOf(slot);
        ASSERT_TRUE(fs::exists(copyFile));
        Answer forced(call({{"SessionId", id}, {"FunctionName", "QuillmarkForceRelease"}}));
        EXPECT_TRUE(forced.keys().empty());
        EXPECT_FALSE(fs::exists(copyFile));
        EXPECT_EQ(calls().back().text, "Quillmark_Release");
        Answer gone(call({{"SessionId", id}, {"FunctionName", "Echo"}}));
        EXPECT_EQ(gone.result(), "61001");
    }
}

// Without QuillmarkMode both names do what QuillmarkForceRelease does: call the adapter's release,
// unload it, delete the copy and free the slot.
TEST_F(SessionTest, CloseAndReleaseUnloadOutsideBrowserMode) {
    for (const char* name : {"QuillmarkClose", "QuillmarkRelease"}) {
        SCOPED_TRACE(name);
        const std::string id = openSession();
        Answer closed(call({{"SessionId", id}, {"FunctionName", name}}));
        EXPECT_TRUE(closed.keys().empty());
        EXPECT_EQ(occupiedSlots(), 0);
        EXPECT_TRUE(copyFolderFiles().empty());
        EXPECT_EQ(calls().back().text, "Quillmark_Release");
        Answer gone(call({{"SessionId", id}, {"FunctionName", "Sign"}}));
        EXPECT_EQ(gone.result(), "61001");
    }
}

TEST_F(SessionTest, ReleaseNamesWithoutASessionLoadNothing) {
    for (const char* name : {"QuillmarkClose", "QuillmarkForceRelease", "QuillmarkRelease"}) {
        SCOPED_TRACE(name);
        Answer answer(call({{"FunctionName", name}, {"PathID", kCardSignPathId}}));
        // The caller still gets an id, although no slot is occupied afterwards, and even the valid
        // PathID does not cause a load.
        EXPECT_EQ(answer.keys(), keysOf({"SessionID"}));
    }
    EXPECT_EQ(occupiedSlots(), 0);
    EXPECT_TRUE(calls().empty());
}

TEST_F(SessionTest, FullTableEvictsTheFirstCreatedSession) {
    std::vector<std::string> ids;
    for (int i = 0; i < kQuillmarkSessionCount; ++i) {
        ids.push_back(openSession());
    }
    ASSERT_EQ(occupiedSlots(), kQuillmarkSessionCount);
    // Sessions fill an empty table from slot 0, so the first id sits there and its slot is the one
    // expected to be reused below.
    ASSERT_EQ(slotOf(ids[0]), 0);
    // Being used a moment ago does not protect the oldest session.
    Answer used(call({{"SessionId", ids[0]}, {"FunctionName", "Sign"}}));
    EXPECT_EQ(used.result(), "map:Sign");

    const std::string newest = openSession();
    // The new session takes over the evicted one's slot, so the table stays exactly full. The old
    // id is dead at once, and the next oldest is untouched.
    EXPECT_EQ(slotOf(newest), 0);
    EXPECT_EQ(occupiedSlots(), kQuillmarkSessionCount);
    Answer evicted(call({{"SessionId", ids[0]}, {"FunctionName", "Echo"}}));
    EXPECT_EQ(evicted.result(), "61001");
    Answer kept(call({{"SessionId", ids[1]}, {"FunctionName", "Echo"}}));
    EXPECT_EQ(kept.result(), "0");
    // One copy per session: eviction has to delete the old copy, or the folder would hold one file
    // too many.
    EXPECT_EQ(copyFolderFiles().size(), static_cast<std::size_t>(kQuillmarkSessionCount));
}

TEST_F(SessionTest, FullTableEvictsAnOriginsOwnOldestOnceItHoldsEight) {
    const char* bank = "https://bank.example";
    const char* evil = "https://evil.example";
    // Opened before the others, so that eviction by age alone would pick it. That separates the
    // two rules: it must survive bank's new session and then fall to shop's.
    const std::string evilFirst = openSession({}, evil);  // the oldest of all
    std::vector<std::string> bankIds;
    for (int i = 0; i < kQuillmarkSessionsPerOrigin; ++i) bankIds.push_back(openSession({}, bank));
    std::vector<std::string> evilIds;
    while (occupiedSlots() < kQuillmarkSessionCount) evilIds.push_back(openSession({}, evil));

    // Bank holds eight: its new session replaces its own oldest.
    testing::internal::CaptureStdout();
    const std::string bankNew = openSession({}, bank);
    const std::string out = captureEnd();
    EXPECT_NE(out.find("Oldest session of the same origin: "), std::string::npos) << out;
    EXPECT_EQ(slotOf(bankIds[0]), -1);
    EXPECT_NE(slotOf(evilFirst), -1);

    // An origin with fewer than eight takes the oldest of all.
    const std::string shop = openSession({}, "https://shop.example");
    EXPECT_EQ(slotOf(evilFirst), -1);
    EXPECT_NE(slotOf(shop), -1);

    // However many sessions evil opens now, it only ever evicts its own.
    for (int i = 0; i < kQuillmarkSessionCount; ++i) openSession({}, evil);
    // Starts at 1 because bankIds[0] was evicted above. For evil to stay within its own sessions
    // it must hold at least eight by now: the whole table less bank's eight and shop's one.
    for (std::size_t i = 1; i < bankIds.size(); ++i) {
        Answer kept(call({{"SessionId", bankIds[i]}, {"FunctionName", "Sign"}}, bank));
        EXPECT_EQ(kept.result(), "map:Sign") << i;
    }
    Answer newest(call({{"SessionId", bankNew}, {"FunctionName", "Echo"}}, bank));
    EXPECT_EQ(newest.result(), "0");
    EXPECT_NE(slotOf(shop), -1);
    EXPECT_EQ(occupiedSlots(), kQuillmarkSessionCount);
}

TEST_F(SessionTest, FreedMiddleSlotIsReusedWithANewerStamp) {
    const std::string a = openSession();
    const std::string b = openSession();
    const std::string c = openSession();
    ASSERT_EQ(slotOf(b), 1);
    Answer released(call({{"SessionId", b}, {"FunctionName", "QuillmarkForceRelease"}}));
    // Takes the lowest free slot, between two older sessions. Age must therefore come from the
    // stamp and not from the slot's position.
    const std::string d = openSession();
    EXPECT_EQ(slotOf(d), 1);
    EXPECT_GT(stampOf(1), stampOf(0));
    EXPECT_GT(stampOf(1), stampOf(2));
    // The oldest slot is the one with the smallest stamp, which is still that of a.
    EXPECT_EQ(oldestSlot(), slotOf(a));
    (void)c;
}

TEST_F(SessionTest, ShutdownReleasesInCreationOrder) {
    const std::string a = openSession();
    const std::string b = openSession();
    const std::string c = openSession();
    // Frees slot 0 so that d lands there. Release by slot would then run d, b, c, while release by
    // creation must run b, c, d.
    Answer released(call({{"SessionId", a}, {"FunctionName", "QuillmarkForceRelease"}}));
    const std::string d = openSession();  // slot 0, but created last
    ASSERT_EQ(slotOf(d), 0);
    // Drops the version queries and the release of a, leaving only what the shutdown itself
    // causes.
    clearCalls();

    QuillmarkSession_Final();
    std::vector<std::string> order;
    for (const Call& seen : calls()) {
        EXPECT_EQ(seen.text, "Quillmark_Release");
        order.push_back(seen.image);
    }
    auto copyOf = [](const std::string& id) { return "VALTHERONCardSignAdapter-" + id + ".dylib"; };
    EXPECT_EQ(order, (std::vector<std::string>{copyOf(b), copyOf(c), copyOf(d)}));
    EXPECT_EQ(occupiedSlots(), 0);
    EXPECT_TRUE(copyFolderFiles().empty());
}

// ---- copy folder and paths -------------------------------------------------------------

TEST_F(SessionTest, CopyFolderThatIsNotPrivateIsNotUsed) {
    const std::string real = root + "/real";
    // The rows run in order on the same folder. The second can remove it only because the first
    // leaves it empty, and its link target has mode 0700, so the link itself is the reason for
    // refusal.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"group-writable", [&] { ASSERT_EQ(chmod(copy.c_str(), 0770), 0); }},
        {"symbolic link",
         [&] {
             fs::remove(copy);
             ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
             fs::create_directory_symlink(real, copy);
         }},
    };
    for (const auto& [what, prepare] : cases) {
        SCOPED_TRACE(what);
        prepare();
        testing::internal::CaptureStdout();
        const std::string id = openSession();
        const std::string out = captureEnd();
        // A refused folder does not stop the session. The failure is logged and the installed
        // library is loaded in place of a copy.
        EXPECT_NE(lineWith(out, "Copy adapter state: ").find("Fail"), std::string::npos) << out;
        EXPECT_EQ(adapterPathOf(slotOf(id)), installedPath());
        EXPECT_TRUE(copyFolderFiles().empty());

        Answer page(call({{"SessionId", id}, {"FunctionName", "Sign"}}));
        EXPECT_EQ(page.result(), "map:Sign");
        testing::internal::CaptureStdout();
        QuillmarkSession_Final();
        // There is no copy to delete, so the deletion is reported as failed. The installed
        // library, which the session's path points to here, must survive the shutdown.
        EXPECT_NE(lineWith(captureEnd(), "Delete adapter state: ").find("Fail"), std::string::npos);
        EXPECT_TRUE(fs::exists(installedPath()));
    }
}

TEST_F(SessionTest, PathsThatDoNotFitTheirBufferAreNeverCut) {
    // An executable folder so long that the installed library's path does not fit.
    QuillmarkSession_Init(copy.c_str(), (root + "/" + std::string(500, 'e')).c_str());
    Answer refused(call(echoOnCardSign()));
    EXPECT_EQ(refused.keys(), keysOf({"result"}));
    // The same code as for a library that is not there. A shortened path could name some other
    // file, so an overlong one counts as a failed load.
    EXPECT_EQ(refused.result(), "61902");
    EXPECT_EQ(occupiedSlots(), 0);

    // A copy folder so deep that the copy's path does not fit: the installed
    // file is loaded instead.
    const std::string deep = root + "/" + std::string(250, 'c') + "/" + std::string(250, 'd');
    // Two levels of 250 characters are used because a single folder name is usually limited to
    // 255. Together they exceed 500 while the folder can still be created.
    fs::create_directories(deep);
    QuillmarkSession_Init(deep.c_str(), exec.c_str());
    const std::string id = openSession();
    ASSERT_GE(slotOf(id), 0);
    EXPECT_EQ(adapterPathOf(slotOf(id)), installedPath());
    // Nothing may be written under a shortened name either.
    EXPECT_TRUE(fs::is_empty(deep));
    // Releases the session while the deep folder is still set, then the usual folders are put back
    // for whatever the fixture does afterwards.
    QuillmarkSession_Final();
    QuillmarkSession_Init(copy.c_str(), exec.c_str());
}

// ---- the parts a session record owns --------------------------------------------

TEST(SessionCopyFile, OnlyTheLastOwnerDeletesTheCopyAndOnlyOnce) {
    testsupport::TempFolder dir;
    const std::string path = dir.file("Adapter-ABCDEFGH_SID.dylib");
    // The stream is a temporary, so the file is written and closed by the end of this line.
    std::ofstream(path) << "library";
    SessionCopy first(path);
    SessionCopy second(std::move(first));
    // The result tells whether a file was deleted. After the move only second owns the path, so
    // this call must leave the file alone.
    EXPECT_FALSE(first.reset());  // moved from: holds nothing
    EXPECT_TRUE(std::filesystem::exists(path));
    {
        SessionCopy last;
        // Assigning by move hands the path on and empties second. The end of the block then
        // destroys last, which deletes the file.
        last = std::move(second);
        EXPECT_TRUE(second.path().empty());
        EXPECT_EQ(last.path(), path);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    // A new file of the same name (the next session's copy) is not touched.
    std::ofstream(path) << "library";
    // If second had kept its path after the move, this call would delete the new file that now has
    // the same name.
    EXPECT_FALSE(second.reset());
    EXPECT_TRUE(std::filesystem::exists(path));
}
