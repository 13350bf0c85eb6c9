# The plug-in target and the compile settings Debian's JUCE 7 needs on Linux.
set(ZOV_LV2_URI "https://zov.live/plugins/velomar")

juce_add_plugin(ZovVelomar
  PRODUCT_NAME "Zov VELOMAR"
  COMPANY_NAME "zov"
  BUNDLE_ID "live.zov.velomar"
  PLUGIN_MANUFACTURER_CODE Zovl
  PLUGIN_CODE Zvlm
  FORMATS AU VST3 LV2 Standalone
  AU_EXPORT_PREFIX Zov_VELOMARAU
  AU_MAIN_TYPE kAudioUnitType_Effect
  VST3_CATEGORIES Fx
  LV2URI "${ZOV_LV2_URI}"
  IS_SYNTH FALSE
  NEEDS_MIDI_INPUT FALSE
  NEEDS_MIDI_OUTPUT FALSE
  IS_MIDI_EFFECT FALSE
  EDITOR_WANTS_KEYBOARD_FOCUS TRUE
  NEEDS_CURL TRUE
  COPY_PLUGIN_AFTER_BUILD FALSE)

juce_generate_juce_header(ZovVelomar)

# Each unit lists its own sources.
include(plugin/PluginProcessor/sources.cmake)
include(plugin/ServiceClient/sources.cmake)
include(plugin/StreamEngine/sources.cmake)
include(plugin/PluginEditor/sources.cmake)
include(plugin/ProcessTap/sources.cmake)

target_include_directories(ZovVelomar PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/plugin)

target_compile_definitions(ZovVelomar
  PUBLIC
    JucePlugin_LV2URI="${ZOV_LV2_URI}"
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=1
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_MODAL_LOOPS_PERMITTED=1)

# The wordmark's display face, embedded as BinaryData::TurbeauSemibold_ttf.
juce_add_binary_data(ZovVelomarFonts
  HEADER_NAME BinaryData.h
  NAMESPACE BinaryData
  SOURCES ${PROJECT_SOURCE_DIR}/plugin/fonts/TurbeauSemibold.ttf)

target_link_libraries(ZovVelomar
  PRIVATE
    ZovVelomarFonts
    juce::juce_recommended_config_flags
    juce::juce_recommended_warning_flags
    juce::juce_audio_utils
    juce::juce_audio_processors
    juce::juce_gui_basics
    PkgConfig::OPUS
    zov_rtc)
