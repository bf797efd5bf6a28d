// What an accepted read reply brings to the image: where its data belongs and
// the data bytes it holds. Made by the reply side, stored by DecodeReply.
#ifndef VANTOR_IMAGE_READ_BLOCK_H
#define VANTOR_IMAGE_READ_BLOCK_H

#include <cstdint>

namespace vantor::image {

struct ReadBlock {
    int32_t station;
    int32_t area;
    int32_t address; // bit areas: first bit (a multiple of 8 for built blocks); words: first word
    int64_t length;  // data bytes the request asked for
    // The data bytes the reply holds, at most `length`: a reply may fall short
    // when any length was accepted. They are the reply's own bytes, not a
    // copy, so a block lives no longer than the reply.
    const char *data;
    int64_t held;
};

} // namespace vantor::image

#endif
