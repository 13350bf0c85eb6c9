/*
 * Wraps a libopus encoder fixed at 48 kHz stereo. create builds and tunes the encoder or returns
 * null, encode turns one 20 ms frame into a packet, and the destructor frees the encoder.
 */
#include "OpusFrameEncoder.h"

std::unique_ptr<OpusFrameEncoder> OpusFrameEncoder::create()
{
    int error = 0;
    auto* e = opus_encoder_create (48000, 2, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK || e == nullptr)
    {
        // libopus can report an error yet still return an encoder, so that encoder is freed before
        // returning null.
        if (e != nullptr)
            opus_encoder_destroy (e);
        return nullptr;
    }

    // A refused setting leaves libopus's default; nothing here depends on it.
    opus_encoder_ctl (e, OPUS_SET_BITRATE (510000));
    opus_encoder_ctl (e, OPUS_SET_COMPLEXITY (10));
    opus_encoder_ctl (e, OPUS_SET_SIGNAL (OPUS_SIGNAL_MUSIC));
    opus_encoder_ctl (e, OPUS_SET_INBAND_FEC (1));
    // libopus uses in-band FEC only when expected packet loss is above zero, which is why 5
    // percent is set here.
    opus_encoder_ctl (e, OPUS_SET_PACKET_LOSS_PERC (5));
    return std::unique_ptr<OpusFrameEncoder> (new OpusFrameEncoder (e));
}

OpusFrameEncoder::~OpusFrameEncoder()
{
    opus_encoder_destroy (encoder);
}

int OpusFrameEncoder::encode (const float* interleaved, unsigned char* packet, int maxPacketBytes) noexcept
{
    // 960 samples per channel at 48 kHz is 20 ms, so the input must hold 1920 interleaved floats.
    return opus_encode_float (encoder, interleaved, 960, packet, maxPacketBytes);
}
