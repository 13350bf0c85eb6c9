#include "PluginEditor.h"

#include "PluginProcessor/ZovWorker.h"
#include "ServiceClient/PairingClaim.h"

namespace
{
// Runs on the worker. It owns a safe pointer to the editor that asked, but never looks through it:
// the pointer is only tested back on the message thread, where editors are deleted.
struct claimTask
{
    juce::Component::SafePointer<ZovVelomarEditor> editor;
    juce::String code;

    void operator()() const
    {
        // Stores a successful pairing before the hand-back, so it survives a closed window. Whatever fails
        // inside, the window still hears back, or it would wait on "pairing..." until it is reopened.
        zovapi::ClaimOutcome outcome{ false, "couldn't reach zov" };
        try
        {
            outcome = zovapi::claimPairing (code, &ZovWorker::instance().requests());
        }
        catch (...)
        {
        }

        auto claimHandBack = [editor = editor, ok = outcome.ok, error = outcome.error]
        {
            if (editor == nullptr)
                return;

            editor->pairingInFlight = false;
            editor->pairError = ok ? juce::String() : error;
            if (ok)
                editor->codeEditor.setText ({}, false);
            editor->refreshVisibility();
        };
        juce::MessageManager::callAsync (std::move (claimHandBack));
    }
};
} // namespace

void ZovVelomarEditor::pairWithCode()
{
    const auto code = codeEditor.getText().trim();
    if (code.length() != 6 || pairingInFlight)
        return;

    pairingInFlight = true;
    pairError.clear();
    ZovWorker::instance().post (claimTask{ this, code });
}
