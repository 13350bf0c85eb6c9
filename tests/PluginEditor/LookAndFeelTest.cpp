/*
 * Paints the custom look-and-feel into offscreen images and checks pixels: default colours, button
 * faces with a border and an optional shadow strip, hover and press behaviour, and the caption's
 * font, case, alpha and clipping. It then checks the palette, the font helpers and the embedded
 * font resource. ButtonOnCanvas puts a 100x40 text button under the look-and-feel. style sets the
 * fill, and sets border and shadow colours as ARGB hex strings through button properties.
 * background and caption each paint one layer into a fresh transparent image, so untouched pixels
 * keep alpha 0.
 */
#include "PixelProbe.h"
#include "PluginEditor/ZovColors.h"
#include "PluginEditor/ZovFonts.h"
#include "PluginEditor/ZovLookAndFeel.h"

#include "BinaryData.h"

#include <gtest/gtest.h>

namespace
{
struct ButtonOnCanvas : ::testing::Test
{
    ZovLookAndFeel lnf;
    juce::TextButton button{ "b" };

    ButtonOnCanvas()
    {
        button.setLookAndFeel (&lnf);
        button.setSize (100, 40);
    }
    // Detaches the look-and-feel so the button never refers to it once lnf is destroyed.
    ~ButtonOnCanvas() override { button.setLookAndFeel (nullptr); }

    // A null border or shadow leaves that property unset. With no shadow, the face is full size
    // and never moves; with no border, the border is the fill darkened by 0.2, as the tests below
    // expect. The strings match the palette, so "ffa8a29e" draws as stone4.
    void style (juce::Colour fill, const char* border, const char* shadow)
    {
        button.setColour (juce::TextButton::buttonColourId, fill);
        if (border != nullptr)
            button.getProperties().set ("borderColour", border);
        if (shadow != nullptr)
            button.getProperties().set ("shadowColour", shadow);
    }

    juce::Image background (bool hovered, bool pressed)
    {
        juce::Image image (juce::Image::ARGB, 100, 40, true);
        juce::Graphics g (image);
        // The button's own fill colour is passed as the base colour, so style's setColour decides
        // the face.
        lnf.drawButtonBackground (g, button, button.findColour (juce::TextButton::buttonColourId), hovered, pressed);
        return image;
    }

    juce::Image caption (bool pressed)
    {
        juce::Image image (juce::Image::ARGB, 100, 40, true);
        juce::Graphics g (image);
        // The false is the highlighted flag; only pressed is varied here, and in the shadowed case
        // it shifts the caption.
        lnf.drawButtonText (g, button, false, pressed);
        return image;
    }

    // Highest alpha over every pixel, or 0 for an untouched image; used to tell full-alpha text
    // from half-alpha text.
    static int maxAlpha (const juce::Image& image)
    {
        int a = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                a = juce::jmax (a, (int)image.getPixelAt (x, y).getAlpha());
        return a;
    }
};
} // namespace

// The look-and-feel sets these colour ids itself, so a fresh instance reports them with no
// component attached.
TEST (ZovLookAndFeelColours, WindowAndCodeField)
{
    ZovLookAndFeel lnf;
    EXPECT_EQ (lnf.findColour (juce::ResizableWindow::backgroundColourId), zovcolors::paper);
    EXPECT_EQ (lnf.findColour (juce::TextEditor::backgroundColourId), juce::Colours::white);
    EXPECT_EQ (lnf.findColour (juce::TextEditor::textColourId), zovcolors::ink);
    EXPECT_EQ (lnf.findColour (juce::TextEditor::outlineColourId), zovcolors::stone3);
    EXPECT_EQ (lnf.findColour (juce::TextEditor::focusedOutlineColourId), zovcolors::emerald);
    EXPECT_EQ (lnf.findColour (juce::CaretComponent::caretColourId), zovcolors::ink);
}

// With no shadow, the border runs round the full 100x40 face, as x 0 and 99 and y 39 show. Hover
// changes only the face, to 0xFFF2F2F2, while the border stays stone4.
TEST_F (ButtonOnCanvas, WhiteButtonHasNoShadowAndDarkensOnHover)
{
    style (juce::Colours::white, "ffa8a29e", nullptr);

    auto image = background (false, false);
    EXPECT_EQ (image.getPixelAt (50, 20), juce::Colours::white);
    EXPECT_EQ (image.getPixelAt (0, 20), zovcolors::stone4);
    EXPECT_EQ (image.getPixelAt (99, 20), zovcolors::stone4);
    EXPECT_EQ (image.getPixelAt (50, 39), zovcolors::stone4);

    image = background (true, false);
    EXPECT_EQ (image.getPixelAt (50, 20), juce::Colour (0xFFF2F2F2));
    EXPECT_EQ (image.getPixelAt (0, 20), zovcolors::stone4);

    // Pressed: the face never moves without a shadow.
    image = background (true, true);
    EXPECT_EQ (image.getPixelAt (50, 20), juce::Colours::white);
    EXPECT_EQ (image.getPixelAt (0, 20), zovcolors::stone4);
}

// With a shadow, the face is 98 wide and the shadow fills the two right columns and the bottom row
// at y 39. Hover darkens the fill by 0.05. Pressed moves the face by 2 onto the shadow, leaving x
// 0 and 1 transparent. At x 99 the test asks only for a close colour, through probe::near.
TEST_F (ButtonOnCanvas, ShadowedButtonSinksOntoItsShadowWhenPressed)
{
    style (zovcolors::emerald, "ff047857", "ff065f46");

    auto image = background (false, false);
    EXPECT_EQ (image.getPixelAt (50, 19), zovcolors::emerald);
    EXPECT_EQ (image.getPixelAt (0, 19), zovcolors::emerald7);  // face border, left
    EXPECT_EQ (image.getPixelAt (97, 19), zovcolors::emerald7); // face border, right (face is 98 wide)
    EXPECT_EQ (image.getPixelAt (98, 19), zovcolors::emerald9); // the 2-pixel shadow strip
    EXPECT_EQ (image.getPixelAt (50, 39), zovcolors::emerald9);

    image = background (true, false);
    EXPECT_EQ (image.getPixelAt (50, 19), zovcolors::emerald.darker (0.05f));

    image = background (true, true);
    EXPECT_EQ (image.getPixelAt (50, 19), zovcolors::emerald); // pressed is never darkened
    EXPECT_EQ (image.getPixelAt (1, 19).getAlpha(), 0);        // face moved right by 2, no shadow
    EXPECT_EQ (image.getPixelAt (2, 19), zovcolors::emerald7);
    EXPECT_TRUE (probe::near (image.getPixelAt (99, 19), zovcolors::emerald7));

    // The caption moves with the face.
    button.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
    button.setButtonText ("go live");
    // up and down differ, and up drawn at (2, 2) matches down exactly, so pressing moves the
    // caption by 2 in each direction, just as it moves the face.
    const auto up = caption (false), down = caption (true);
    EXPECT_TRUE (up.getBounds().contains (1, 1));
    EXPECT_FALSE (probe::sameIn (up, down, up.getBounds()));
    juce::Image shifted (juce::Image::ARGB, 100, 40, true);
    {
        juce::Graphics g (shifted);
        g.drawImageAt (up, 2, 2);
    }
    EXPECT_TRUE (probe::sameIn (shifted, down, down.getBounds()));
}

// 0xFF047D57 is pinned as emerald darkened by 0.2. The border keeps this colour when hovered, so
// hover darkens only the face.
TEST_F (ButtonOnCanvas, DefaultBorderIsTheFillDarkenedByAFifth)
{
    style (zovcolors::emerald, nullptr, nullptr);
    EXPECT_EQ (zovcolors::emerald.darker (0.2f), juce::Colour (0xFF047D57));
    EXPECT_EQ (background (false, false).getPixelAt (0, 20), juce::Colour (0xFF047D57));
    EXPECT_EQ (background (true, false).getPixelAt (0, 20), juce::Colour (0xFF047D57));
}

// The font height is 12.5 whatever height is passed, 40 or 7. The caption is drawn upper-cased and
// centred over the whole button, matching a reference drawn with zovfonts::label (12.5, true) and
// the capitalised text. Disabled text peaks at alpha 128 against 255 when enabled, which is half
// the opacity.
TEST_F (ButtonOnCanvas, CaptionIsUpperCaseLetterSpacedAndHalfAlphaWhenDisabled)
{
    button.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
    button.setButtonText ("pairing...");
    EXPECT_EQ (lnf.getTextButtonFont (button, 40).getExtraKerningFactor(), 0.09f);
    EXPECT_EQ (lnf.getTextButtonFont (button, 7).getHeight(), 12.5f);

    juce::Image expected (juce::Image::ARGB, 100, 40, true);
    {
        juce::Graphics g (expected);
        g.setFont (zovfonts::label (12.5f, true));
        g.setColour (juce::Colours::white);
        g.drawText ("PAIRING...", juce::Rectangle<float> (0, 0, 100, 40), juce::Justification::centred, true);
    }
    const auto enabled = caption (false);
    EXPECT_TRUE (probe::sameIn (enabled, expected, expected.getBounds()));
    EXPECT_EQ (maxAlpha (enabled), 255);

    button.setEnabled (false);
    EXPECT_EQ (maxAlpha (caption (false)), 128);

    // A caption wider than the button ends in an ellipsis rather than running over.
    button.setEnabled (true);
    button.setButtonText ("a caption far too long for this button");
    juce::Image clipped (juce::Image::ARGB, 100, 40, true);
    {
        juce::Graphics g (clipped);
        g.setFont (zovfonts::label (12.5f, true));
        g.setColour (juce::Colours::white);
        g.drawText ("A CAPTION FAR TOO LONG FOR THIS BUTTON", juce::Rectangle<float> (0, 0, 100, 40),
                    juce::Justification::centred, true);
    }
    // The reference passes true for ellipsis use, so a match shows the caption is fitted the same
    // way.
    EXPECT_TRUE (probe::sameIn (caption (false), clipped, clipped.getBounds()));
}

// With the toggle on, every inked pixel must have red 0. The black on colour gives that, and the
// white off colour would not. Requiring more than 10 inked pixels stops an empty caption from
// passing.
TEST_F (ButtonOnCanvas, ToggledButtonUsesTheOnColour)
{
    button.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
    button.setColour (juce::TextButton::textColourOnId, juce::Colours::black);
    button.setButtonText ("III");
    button.setToggleState (true, juce::dontSendNotification);
    const auto image = caption (false);
    int inked = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 100; ++x)
            if (const auto p = image.getPixelAt (x, y); p.getAlpha() > 0)
            {
                ++inked;
                EXPECT_EQ (p.getRed(), 0);
            }
    EXPECT_GT (inked, 10);
}

// The exact ARGB of each palette entry. Other tests compare pixels against these names, so
// changing a value here moves every expectation built on it.
TEST (ZovColors, Palette)
{
    const std::pair<juce::Colour, juce::uint32> palette[] = {
        { zovcolors::paper, 0xFFFDFBF7 },   { zovcolors::ink, 0xFF1C1917 },      { zovcolors::stone3, 0xFFD6D3D1 },
        { zovcolors::stone4, 0xFFA8A29E },  { zovcolors::stone5, 0xFF78716C },   { zovcolors::stone7, 0xFF44403C },
        { zovcolors::emerald, 0xFF059669 }, { zovcolors::emerald7, 0xFF047857 }, { zovcolors::emerald9, 0xFF065F46 },
        { zovcolors::rose, 0xFFE11D48 },    { zovcolors::rose7, 0xFFBE123C },    { zovcolors::rose9, 0xFF9F1239 },
        { zovcolors::track, 0xFFF5F5F4 },
    };
    for (const auto& [colour, argb] : palette)
        EXPECT_EQ (colour.getARGB(), argb);
}

// Spaced and plain labels differ only in the 0.09 kerning factor; both use the default sans-serif
// in Regular. mono uses the default monospaced face with no extra kerning.
TEST (ZovFonts, LabelAndMono)
{
    const auto spaced = zovfonts::label (12, true), plain = zovfonts::label (12, false);
    EXPECT_EQ (spaced.getExtraKerningFactor(), 0.09f);
    EXPECT_EQ (plain.getExtraKerningFactor(), 0.0f);
    EXPECT_EQ (spaced.getTypefaceName(), plain.getTypefaceName());
    EXPECT_EQ (spaced.getTypefaceName(), juce::Font::getDefaultSansSerifFontName());
    EXPECT_EQ (spaced.getTypefaceStyle(), plain.getTypefaceStyle());
    EXPECT_EQ (plain.getTypefaceStyle(), "Regular");
    EXPECT_EQ (spaced.getHeight(), 12.0f);
    EXPECT_FALSE (plain.isUnderlined());
    EXPECT_EQ (plain.getHorizontalScale(), 1.0f);

    const auto mono = zovfonts::mono (13);
    EXPECT_EQ (mono.getTypefaceName(), juce::Font::getDefaultMonospacedFontName());
    EXPECT_EQ (mono.getTypefaceStyle(), "Regular");
    EXPECT_EQ (mono.getHeight(), 13.0f);
    EXPECT_EQ (mono.getExtraKerningFactor(), 0.0f);
}

TEST (ZovFonts, TurbeauIsMadeOnceAndDrawsTheWordmark)
{
    const auto face = zovfonts::turbeau();
    ASSERT_NE (face, nullptr);
    // The same pointer on a second call shows the typeface is created once and shared; wordmark
    // wraps that very typeface.
    EXPECT_EQ (face.get(), zovfonts::turbeau().get());
    EXPECT_EQ (face->getName(), "Turbeau");

    const auto font = zovfonts::wordmark (24);
    EXPECT_EQ (font.getTypefacePtr().get(), face.get());
    EXPECT_EQ (font.getHeight(), 24.0f);

    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    // Three glyphs for "zov", each with a non-empty outline, show the face really carries these
    // letters.
    face->getGlyphPositions ("zov", glyphs, offsets);
    ASSERT_EQ (glyphs.size(), 3);
    for (auto glyph : glyphs)
    {
        juce::Path outline;
        EXPECT_TRUE (face->getOutlineForGlyph (glyph, outline));
        EXPECT_FALSE (outline.isEmpty());
    }
}

TEST (ZovFonts, EmbeddedFontResource)
{
    // ZOV_SOURCE_DIR comes from the build. The embedded bytes must equal the font file on disk
    // byte for byte and must start with "OTTO".
    const auto file = juce::File (ZOV_SOURCE_DIR).getChildFile ("plugin/fonts/TurbeauSemibold.ttf");
    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));

    EXPECT_EQ ((size_t)BinaryData::TurbeauSemibold_ttfSize, bytes.getSize());
    EXPECT_EQ (std::memcmp (BinaryData::TurbeauSemibold_ttf, bytes.getData(), bytes.getSize()), 0);
    EXPECT_EQ (std::memcmp (BinaryData::TurbeauSemibold_ttf, "OTTO", 4), 0);

    int size = -1;
    EXPECT_EQ (BinaryData::getNamedResource ("TurbeauSemibold_ttf", size), BinaryData::TurbeauSemibold_ttf);
    EXPECT_EQ (size, BinaryData::TurbeauSemibold_ttfSize);
    // An unknown, empty or null name yields null with size set to 0, overwriting the -1 stored
    // before each call.
    for (const char* other : { "TurbeauRegular_ttf", "", (const char*)nullptr })
    {
        size = -1;
        EXPECT_EQ (BinaryData::getNamedResource (other, size), nullptr);
        EXPECT_EQ (size, 0);
    }
    EXPECT_STREQ (BinaryData::getNamedResourceOriginalFilename ("TurbeauSemibold_ttf"), "TurbeauSemibold.ttf");
    EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename ("nope"), nullptr);
}
