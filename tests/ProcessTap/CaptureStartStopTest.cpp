/*
 * Drives the processor's capture start and stop against a simulated audio system, checking what
 * each attempt reports, which platform objects it creates and destroys, and in what order. Each
 * test arranges the simulation (processes, devices, a script of failing statuses, an input source,
 * observers, call steps) and then calls toggle(). toggle() starts capture when stopped and stops
 * it when running. The test then inspects the returned text, the tap's state, the event log and
 * the live-object count. Later tests run real IO cycles to check the counters, the FIFO,
 * destroying a capturing processor, and detaching an IO proc the platform will not give up.
 */
#include "CaptureFixture.h"

using namespace captest;
using K = Event::Kind;

namespace
{
// One row of the failed-start table. arrange puts the simulation into one failing state.
// expectedText is both what toggle() returns and what lastError keeps. expectedEvents lists, in
// order, the platform calls the failed start makes, and is empty when it fails before the tap
// exists.
struct FailureRow
{
    const char* name;
    std::function<void (SimulatedAudioSystem&)> arrange;
    juce::String expectedText;
    std::vector<K> expectedEvents;
};

// Starts from a default Script and applies only the given changes, so each row names just the
// statuses it makes fail.
SimulatedAudioSystem::Script scriptWith (std::function<void (SimulatedAudioSystem::Script&)> change)
{
    SimulatedAudioSystem::Script s;
    change (s);
    return s;
}

// The platform refuses to stop the device and to destroy the proc, and goes on calling it.
SimulatedAudioSystem::Script refusingToStopOrDestroy()
{
    return scriptWith (
        [] (auto& x)
        {
            x.stopDevice = -1;
            x.destroyIOProc = -1;
        });
}

// Replaces every process and device with the single process p and the device proToolsDevice, whose
// UID "AvidOutput" reads with status 0.
void onlyProcess (SimulatedAudioSystem& sim, SimulatedAudioSystem::Process p)
{
    sim.reset();
    sim.addProcess (std::move (p));
    sim.addDevice ({ proToolsDevice, juce::String ("AvidOutput"), 0 });
}
} // namespace

TEST_F (CaptureFixture, EveryFailedStartReportsItsTextAndLeavesNothingBehind)
{
    // Rows that fail before createTap expect no events. Once the tap exists, each later failure
    // undoes what it built in reverse, so a refused device start still makes stopDevice and
    // destroyIOProc. A four-character status such as 'what' appears in the text as its plain
    // decimal value, 2003329396.
    const std::vector<FailureRow> rows{
        { "no such process",
          [] (auto& s) {
              // The only process carries another bundle id, so the target counts as not running
              // and nothing is created.
              onlyProcess (s, { 7, juce::String ("com.apple.Music"), 0, {}, 0 });
          },
          notRunningText,
          {} },
        { "empty process list", [] (auto& s) { s.reset(); }, notRunningText, {} },
        { "list size unreadable",
          [] (auto& s) { s.setScript (scriptWith ([] (auto& x) { x.processListSize = -1; })); },
          notRunningText,
          {} },
        { "list unreadable",
          [] (auto& s) { s.setScript (scriptWith ([] (auto& x) { x.processList = 560947818; })); },
          notRunningText,
          {} },
        { "bundle id unreadable",
          [] (auto& s) {
              // The bundle id is there but reading it fails with -1; such a process counts as not
              // running, like one with a null id.
              onlyProcess (s, { proTools, juce::String ("com.avid.ProTools"), -1, { proToolsDevice }, 0 });
          },
          notRunningText,
          {} },
        { "bundle id null",
          [] (auto& s) {
              onlyProcess (s, { proTools, std::nullopt, 0, { proToolsDevice }, 0 });
          },
          notRunningText,
          {} },
        { "tap denied",
          [] (auto& s) { s.setScript (scriptWith ([] (auto& x) { x.createTap = -1; })); },
          "tap denied (-1) - allow system audio recording in privacy settings.",
          {} },
        { "tap denied, four-character status",
          [] (auto& s) { s.setScript (scriptWith ([] (auto& x) { x.createTap = coreaudio::Status ('what'); })); },
          "tap denied (2003329396) - allow system audio recording in privacy settings.",
          {} },
        { "no device of the process and no default output",
          [] (auto& s)
          {
              onlyProcess (s, { proTools, juce::String ("com.avid.ProTools"), 0, {}, 0 });
              // With the process listing no device and the default output set to 0, nothing is
              // left to anchor to, so the tap already created is destroyed.
              s.setDefaultOutputDevice (0);
          },
          "no output device to anchor the capture to.",
          { K::createTap, K::destroyTap } },
        { "anchor UID unreadable",
          [] (auto& s)
          {
              onlyProcess (s, { proTools, juce::String ("com.avid.ProTools"), 0, { 77 }, 0 });
              // Device 77 exists but reading its UID fails, which ends the start with the anchor
              // text.
              s.addDevice ({ 77, juce::String ("x"), -1 });
          },
          "no output device to anchor the capture to.",
          { K::createTap, K::destroyTap } },
        { "anchor UID empty",
          [] (auto& s)
          {
              onlyProcess (s, { proTools, juce::String ("com.avid.ProTools"), 0, { 77, 78 }, 0 });
              // An empty UID is treated as unusable, just like an unreadable or null one.
              s.addDevice ({ 77, juce::String(), 0 });
          },
          "no output device to anchor the capture to.",
          { K::createTap, K::destroyTap } },
        { "anchor UID null",
          [] (auto& s)
          {
              onlyProcess (s, { proTools, juce::String ("com.avid.ProTools"), 0, { 77 }, 0 });
              s.addDevice ({ 77, std::nullopt, 0 });
          },
          "no output device to anchor the capture to.",
          { K::createTap, K::destroyTap } },
        { "aggregate refused",
          [] (auto& s) { s.setScript (scriptWith ([] (auto& x) { x.createAggregate = -50; })); },
          "couldn't wrap the tap (-50).",
          { K::createTap, K::destroyTap } },
        { "IO proc refused",
          [] (auto& s) { s.setScript (scriptWith ([] (auto& x) { x.createIOProc = 1852797029; })); },
          "couldn't start capture (1852797029).",
          { K::createTap, K::createAggregate, K::destroyAggregate, K::destroyTap } },
        { "device start refused",
          [] (auto& s) { s.setScript (scriptWith ([] (auto& x) { x.startDevice = -10875; })); },
          "couldn't start capture (-10875).",
          { K::createTap, K::createAggregate, K::createIOProc, K::stopDevice, K::destroyIOProc, K::destroyAggregate,
            K::destroyTap } },
    };

    // Each row runs between its own SetUp and TearDown, so one failure's state cannot carry into
    // the next; SCOPED_TRACE names the row in any failure message.
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        SetUp();
        row.arrange (sim);

        EXPECT_EQ (toggle(), row.expectedText);
        EXPECT_EQ (tap().lastError, row.expectedText);
        EXPECT_FALSE (tap().running);
        EXPECT_FALSE (proc->capturing.load());
        EXPECT_EQ (kinds (sim.events()), row.expectedEvents);
        // A failed start must leave no platform object alive, and the simulation must have counted
        // no misuse.
        EXPECT_EQ (sim.liveObjects(), 0);
        EXPECT_EQ (sim.misuses(), 0);
        TearDown();
    }
}

TEST_F (CaptureFixture, StartAndStopBuildAndTearDownInOrderAroundTheFlag)
{
    std::vector<std::pair<K, bool>> seen; // each event with the capture flag at that moment
    // The observer runs as each platform call is made, so it samples the flag at that exact step.
    sim.setObserver ([&] (const Event& e) { seen.emplace_back (e.kind, proc->capturing.load()); });

    // An empty string is toggle()'s success result; a failure comes back as its message text.
    EXPECT_EQ (toggle(), "");
    EXPECT_TRUE (tap().running);
    EXPECT_TRUE (proc->capturing.load());
    EXPECT_TRUE (tap().lastError.isEmpty());
    EXPECT_EQ (sim.liveObjects(), 4); // tap, aggregate device, IO proc, running device

    EXPECT_EQ (toggle(), "");
    EXPECT_FALSE (tap().running);
    EXPECT_FALSE (proc->capturing.load());
    EXPECT_EQ (sim.liveObjects(), 0);

    // The flag is up before the device starts and drops only after it stopped and its IO proc went.
    const std::vector<std::pair<K, bool>> expected{ { K::createTap, false },       { K::createAggregate, false },
                                                    { K::createIOProc, false },    { K::startDevice, true },
                                                    { K::stopDevice, true },       { K::destroyIOProc, true },
                                                    { K::destroyAggregate, true }, { K::destroyTap, true } };
    // The flag stays down while the tap, aggregate and IO proc are created and is up by
    // startDevice, so the first IO cycle sees it. Teardown reverses creation and the flag is still
    // up at destroyTap, so it drops only after the whole teardown.
    EXPECT_EQ (seen, expected);
}

TEST_F (CaptureFixture, TapsTheTargetProcessByCaseInsensitiveBundleIdFirstMatchFirst)
{
    // Matching passes over a process with id 0, one with a null bundle id and one whose read
    // fails. Process 5 matches despite different letter case. Process 6 also matches but is not
    // used, because the first match wins.
    sim.reset();
    sim.addProcess ({ 0, juce::String ("com.avid.ProTools"), 0, {}, 0 });  // an entry left at 0
    sim.addProcess ({ 3, std::nullopt, 0, {}, 0 });                        // no string
    sim.addProcess ({ 4, juce::String ("com.avid.ProTools"), -1, {}, 0 }); // unreadable
    sim.addProcess ({ 5, juce::String ("COM.AVID.protools"), 0, { proToolsDevice }, 0 });
    sim.addProcess ({ 6, juce::String ("com.avid.ProTools"), 0, { proToolsDevice }, 0 });
    sim.addDevice ({ proToolsDevice, juce::String ("AvidOutput"), 0 });

    EXPECT_EQ (toggle(), "");
    const auto taps = sim.tapDescriptions();
    ASSERT_EQ (taps.size(), 1u);
    EXPECT_EQ (taps[0].process, 5u);
    EXPECT_EQ (taps[0].name, "zov VELOMAR tap");
    EXPECT_TRUE (taps[0].isPrivate);
    EXPECT_EQ (taps[0].muteBehavior, 0);
    // Stops the capture so the test ends with nothing running.
    toggle();
}

TEST_F (CaptureFixture, AnchorsToTheProcessDeviceElseTheDefaultOutput)
{
    struct Row
    {
        const char* name;
        std::vector<coreaudio::ObjectId> devices;
        // Status of reading the process's device list; -1 makes the list unreadable.
        coreaudio::Status devicesStatus;
        juce::String expectedUid;
    };
    // The process's first device anchors the aggregate when the list reads and its first id is
    // nonzero. An empty list, a first id of 0 (even with a real device after it) or an unreadable
    // list falls back to the default output, "BuiltInSpeakers".
    for (const auto& row : { Row{ "own device", { proToolsDevice, defaultDevice }, 0, "AvidOutput" },
                             Row{ "no device", {}, 0, "BuiltInSpeakers" },
                             Row{ "first device 0", { 0, proToolsDevice }, 0, "BuiltInSpeakers" },
                             Row{ "devices unreadable", { proToolsDevice }, -1, "BuiltInSpeakers" } })
    {
        SCOPED_TRACE (row.name);
        // SetUp runs again because each row arranges its own processes; toggle() stops that row's
        // capture before TearDown.
        SetUp();
        sim.reset();
        sim.addProcess ({ proTools, juce::String ("com.avid.ProTools"), 0, row.devices, row.devicesStatus });
        sim.addDevice ({ proToolsDevice, juce::String ("AvidOutput"), 0 });
        sim.addDevice ({ defaultDevice, juce::String ("BuiltInSpeakers"), 0 });
        sim.setDefaultOutputDevice (defaultDevice);

        EXPECT_EQ (toggle(), "");
        const auto aggregates = sim.aggregateDescriptions();
        ASSERT_EQ (aggregates.size(), 1u);
        EXPECT_EQ (aggregates[0].mainSubDevice, row.expectedUid);
        toggle();
        TearDown();
    }
}

TEST_F (CaptureFixture, AggregateDescriptionHasItsEntriesInOrder)
{
    EXPECT_EQ (toggle(), "");
    const auto aggregates = sim.aggregateDescriptions();
    const auto tapUuids = sim.tapUuids();
    ASSERT_EQ (aggregates.size(), 1u);
    ASSERT_EQ (tapUuids.size(), 1u);

    // Binding the members in order fails to compile, or to match, when one moves.
    const auto& [name, uid, isPrivate, isStacked, tapAutoStart, mainSubDevice, subDevices, taps] = aggregates[0];
    EXPECT_EQ (name, "zov VELOMAR capture");
    // The aggregate gets a UID of 36 characters, all in upper case.
    EXPECT_EQ (uid.length(), 36);
    EXPECT_EQ (uid, uid.toUpperCase());
    EXPECT_TRUE (isPrivate);
    EXPECT_FALSE (isStacked);
    EXPECT_TRUE (tapAutoStart);
    EXPECT_EQ (mainSubDevice, "AvidOutput");
    ASSERT_EQ (subDevices.size(), 1u);
    EXPECT_EQ (subDevices[0].uid, "AvidOutput");
    ASSERT_EQ (taps.size(), 1u);
    const auto& [tapUid, drift] = taps[0];
    // The tap entry names the tap by the same UUID the simulation recorded when the tap was made,
    // with its drift flag set.
    EXPECT_EQ (tapUid, tapUuids[0]);
    EXPECT_TRUE (drift);
    toggle();
}

TEST_F (CaptureFixture, EveryStartMakesANewAggregateDeviceAndARunningStartMakesNothing)
{
    EXPECT_EQ (toggle(), "");
    // Set by hand so the test can see that a start on a running tap leaves lastError alone.
    tap().lastError = "kept";
    const auto eventsWhileRunning = sim.events().size();
    // Starting while running returns true and makes no platform call.
    EXPECT_TRUE (tap().start ("com.avid.ProTools"));
    EXPECT_EQ (sim.events().size(), eventsWhileRunning);
    EXPECT_EQ (tap().lastError, "kept");
    toggle();

    EXPECT_EQ (toggle(), "");
    toggle();
    // Descriptions accumulate across starts, so the second start's aggregate is the second entry,
    // and it carries a UID of its own.
    const auto aggregates = sim.aggregateDescriptions();
    ASSERT_EQ (aggregates.size(), 2u);
    EXPECT_NE (aggregates[0].uid, aggregates[1].uid);
}

TEST_F (CaptureFixture, TwoInstancesCaptureIndependently)
{
    ZovVelomarProcessor second;
    EXPECT_EQ (toggle(), "");
    EXPECT_EQ (capture::toggleCapture (second), "");
    // A running capture holds four live objects, so eight shows that the two instances built
    // separate sets.
    EXPECT_EQ (sim.liveObjects(), 8);
    EXPECT_EQ (sim.tapDescriptions().size(), 2u);
    capture::toggleCapture (second);
    // Stopping the second instance leaves the first one's flag, and its capture, untouched.
    EXPECT_FALSE (second.capturing.load());
    EXPECT_TRUE (proc->capturing.load());
    toggle();
}

TEST_F (CaptureFixture, CountersRestartWithEachStartAndPeakHoldNeverDoes)
{
    // Interleaved stereo frames (0.25, -0.5) and (0, 0); the largest magnitude, 0.5, is what
    // peakHold must hold.
    InputList loud ({ { 2, { 0.25f, -0.5f, 0.0f, 0.0f } } });
    sim.setInputSource ([&] { return loud.get(); });

    EXPECT_EQ (toggle(), "");
    ASSERT_TRUE (waitUntil ([&] { return tap().signalCallbackCount.load() >= 3; }));
    toggle();
    const auto calls = tap().callbackCount.load();
    // Every call counts in callbackCount, but a call with only silence does not count in
    // signalCallbackCount, so the total is never below it.
    EXPECT_GE (calls, tap().signalCallbackCount.load());
    EXPECT_EQ (tap().peakHold.load(), 0.5f);

    // Stopped: the counters keep their last values.
    EXPECT_EQ (tap().callbackCount.load(), calls);

    // The next start zeroes both before the IO proc exists; the held peak stays.
    std::optional<std::int64_t> countersAtRegistration;
    // Reading the counters when createIOProc is reported shows their values before any IO call of
    // the new start can run.
    sim.setObserver (
        [&] (const Event& e)
        {
            if (e.kind == K::createIOProc)
                countersAtRegistration = tap().callbackCount.load() + tap().signalCallbackCount.load();
        });
    InputList quiet ({ { 2, { 0.0f, 0.0f } } });
    sim.setInputSource ([&] { return quiet.get(); });
    EXPECT_EQ (toggle(), "");
    ASSERT_TRUE (waitUntil ([&] { return tap().callbackCount.load() >= 3; }));
    toggle();
    // Both counters were zero at registration, the silent input left the signal count at zero, and
    // the held peak is still 0.5 from the first run.
    EXPECT_EQ (countersAtRegistration, 0);
    EXPECT_EQ (tap().signalCallbackCount.load(), 0);
    EXPECT_EQ (tap().peakHold.load(), 0.5f);
}

TEST_F (CaptureFixture, CapturedAudioReplacesTheHostsInPeaksAndFifo)
{
    InputList stereo ({ { 2, { 0.25f, -0.5f, 0.125f, 0.0f } } });
    sim.setInputSource ([&] { return stereo.get(); });
    EXPECT_EQ (toggle(), "");
    ASSERT_TRUE (waitUntil ([&] { return tap().callbackCount.load() >= 2; }));

    // The host's blocks now only report their channel count.
    juce::AudioBuffer<float> host (1, 8);
    host.clear();
    host.setSample (0, 0, 0.9f);
    juce::MidiBuffer midi;
    proc->processBlock (host, midi);
    EXPECT_EQ (proc->numChannels.load(), 1);
    toggle();

    // 0.25 and 0.5 are the largest magnitudes of the captured left and right samples; the host's
    // 0.9 is absent.
    EXPECT_EQ (proc->peakL.load(), 0.25f);
    EXPECT_EQ (proc->peakR.load(), 0.5f);
    const auto fifo = drain();
    ASSERT_GE (fifo.size(), 4u);
    const float pattern[] = { 0.25f, -0.5f, 0.125f, 0.0f };
    // Every float, from the first one on, follows the captured four-float pattern, so no host
    // sample was written in between.
    for (std::size_t i = 0; i < fifo.size(); ++i)
        ASSERT_EQ (fifo[i], pattern[i % 4]) << i;

    // Stopped: the host writes again.
    proc->processBlock (host, midi);
    EXPECT_EQ (proc->peakL.load(), 0.9f);
    // Once stopped, the host's one-channel block of 8 samples enters the FIFO as 16 floats, two
    // per frame.
    EXPECT_EQ (drain().size(), 16u);
}

TEST_F (CaptureFixture, DestroyingTheProcessorWhileCapturingTearsDownBeforeTheFifoGoes)
{
    // Members go in reverse order of declaration: the engine, then the capture, then the FIFO.
    const auto* base = reinterpret_cast<const char*> (proc.get());
    // at gives a member's byte offset within the processor. Members declared later sit at higher
    // offsets, so these checks pin the declaration order and, through it, the destruction order.
    const auto at = [base] (const void* member) { return reinterpret_cast<const char*> (member) - base; };
    EXPECT_LT (at (&proc->fifo), at (&proc->fifoWriter));
    EXPECT_LT (at (&proc->fifoWriter), at (&proc->tap));
    EXPECT_LT (at (&proc->tap), at (&proc->engine));

    InputList stereo ({ { 2, { 0.25f, -0.5f } } });
    sim.setInputSource ([&] { return stereo.get(); });
    EXPECT_EQ (toggle(), "");
    ASSERT_TRUE (waitUntil ([&] { return tap().callbackCount.load() >= 2; }));
    // Nothing drains the FIFO here, so it keeps what the IO proc wrote.
    const auto before = sim.events().size();

    // While the teardown runs, the FIFO is still there and holds what the IO proc wrote.
    std::vector<std::pair<K, int>> seen;
    auto* fifo = &proc->fifo;
    auto* flag = &proc->capturing;
    // The observer keeps raw pointers to the FIFO and the flag, and it is cleared right after
    // reset, so it never reads them once the processor is gone.
    sim.setObserver (
        [&] (const Event& e)
        {
            seen.emplace_back (e.kind, fifo->numReady());
            EXPECT_TRUE (flag->load()); // the destructor leaves the flag alone
        });
    proc.reset();
    sim.setObserver ({});

    const auto events = sim.events();
    // Destruction adds exactly the four teardown calls, in reverse of creation.
    ASSERT_EQ (events.size(), before + 4);
    ASSERT_EQ (seen.size(), 4u);
    EXPECT_EQ (seen[0].first, K::stopDevice);
    EXPECT_EQ (seen[1].first, K::destroyIOProc);
    EXPECT_EQ (seen[2].first, K::destroyAggregate);
    EXPECT_EQ (seen[3].first, K::destroyTap);
    for (auto& [kind, ready] : seen)
        EXPECT_GE (ready, 2);
}

TEST_F (CaptureFixture, AnIOProcThatCannotBeDestroyedNeverReachesTheTapAgain)
{
    InputList stereo ({ { 2, { 0.25f, -0.5f } } });
    sim.setInputSource ([&] { return stereo.get(); });
    // The id reported with createIOProc is the device the IO proc is registered on; it is used
    // later to look up that registration.
    coreaudio::ObjectId device = 0;
    sim.setObserver (
        [&] (const Event& e)
        {
            if (e.kind == K::createIOProc)
                device = e.id;
        });
    EXPECT_EQ (toggle(), "");
    sim.setObserver ({});
    ASSERT_TRUE (waitUntil ([&] { return tap().callbackCount.load() >= 2; }));

    // From here the platform keeps the device running and the IO proc registered, so the
    // simulation goes on calling it after the stop.
    sim.setScript (refusingToStopOrDestroy());
    // The stop still succeeds on the processor's side. It lowers the flag and takes the client
    // data away, leaving the registration holding null.
    EXPECT_EQ (toggle(), "");
    EXPECT_FALSE (proc->capturing.load());
    EXPECT_EQ (sim.registration (device).clientData, nullptr);

    const auto counted = tap().callbackCount.load();
    const auto peakHold = tap().peakHold.load();
    drain();
    // Over 200 more cycles after the detach, neither counter, the held peak nor the drained FIFO
    // may change: each call returns without reaching the tap.
    const auto cycles = sim.cycles();
    ASSERT_TRUE (waitUntil ([&] { return sim.cycles() >= cycles + 200; }));
    EXPECT_EQ (tap().callbackCount.load(), counted);
    EXPECT_EQ (tap().peakHold.load(), peakHold);
    EXPECT_EQ (proc->fifo.numReady(), 0);

    // The tap goes with its processor while the calls go on; under AddressSanitizer a single touch
    // of the freed tap would fail the test here.
    proc.reset();
    const auto later = sim.cycles();
    ASSERT_TRUE (waitUntil ([&] { return sim.cycles() >= later + 200; }));

    // What the platform kept (the proc and the device it would not give up) goes with the system.
    sim.reset();
}

// The detach after a refused destroy, landed inside an IO proc call at each of its stages, with the
// tap freed the moment the stop returns. The detach must wait for that call; the step that lands it
// gives it 300 ms to return too early. A detach that does not wait for calls in progress, or a call
// that reads its client data before it counts itself in, fails here every time: the call then
// reaches the freed tap (AddressSanitizer reports it) and the stop returns during the call.
TEST_F (CaptureFixture, ADetachLandingInsideAnIOProcCallWaitsForItAndTheTapCanGoAtOnce)
{
    using Stage = coreaudio::IOProcClient::Stage;
    struct Row
    {
        const char* name;
        Stage stage;
    };
    const Row rows[] = {
        { "the call is counted in and has not read the tap yet", Stage::counted },
        { "the call holds the tap", Stage::holding },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // The previous row freed its processor, so a fresh one is set up; the first row uses the
        // fixture's own.
        if (proc == nullptr)
            SetUp();

        InputList stereo ({ { 2, { 0.25f, -0.5f } } });
        sim.setInputSource ([&] { return stereo.get(); });
        // Atomic because the observer writes it on the test thread while the call step reads it on
        // the IO thread.
        std::atomic<coreaudio::ObjectId> device{ 0 };
        sim.setObserver (
            [&] (const Event& e)
            {
                if (e.kind == K::createIOProc)
                    device = e.id;
            });

        // armed makes the step fire once, at the row's stage. inStep tells the test that an IO
        // call is parked there. stopReturned and returnedDuringCall record whether the stop came
        // back before that call ended.
        std::atomic<bool> armed{ false }, inStep{ false }, stopReturned{ false }, returnedDuringCall{ false };
        sim.setCallStep (
            [&] (Stage stage)
            {
                // exchange both tests and clears the flag, so only one call ever enters the
                // waiting branch.
                if (stage != row.stage || ! armed.exchange (false))
                    return;
                inStep = true;
                // The detach has begun once the registration hands out null.
                EXPECT_TRUE (waitUntil ([&] { return sim.registration (device.load()).clientData == nullptr; }));
                // A stop that waits for this call cannot return while it lasts, so stopReturned
                // stays false and the step gives up after 300 ms. A stop that does not wait
                // returns within that time and is caught.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (300);
                while (! stopReturned.load() && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
                returnedDuringCall = stopReturned.load();
            });

        EXPECT_EQ (toggle(), "");
        sim.setObserver ({});
        ASSERT_TRUE (waitUntil ([&] { return tap().callbackCount.load() >= 2; }));

        sim.setScript (refusingToStopOrDestroy());
        armed = true;
        // The stop begins only once an IO call is parked at the row's stage, so the detach always
        // lands inside that call.
        ASSERT_TRUE (waitUntil ([&] { return inStep.load(); }));
        EXPECT_EQ (toggle(), "");
        stopReturned = true;
        // The tap is freed the moment the stop returns; any later touch by the parked call would
        // reach freed memory.
        proc.reset();

        const auto later = sim.cycles();
        // A few more cycles let the parked call and the calls after it run once the tap is gone.
        ASSERT_TRUE (waitUntil ([&] { return sim.cycles() >= later + 20; }));
        EXPECT_FALSE (returnedDuringCall.load()) << "the stop returned while an IO proc call was in progress";

        // What the platform kept goes with the system, and the next row starts afresh.
        sim.reset();
    }
}
