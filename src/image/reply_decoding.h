// Reply decoding as pure functions of an accepted read reply's data and the
// store it lands in; the register image room runs them under imageLock.
#ifndef VANTOR_IMAGE_REPLY_DECODING_H
#define VANTOR_IMAGE_REPLY_DECODING_H

#include "image/read_block.h"
#include "image/register_cells.h"
#include "image/register_image.h"
#include "image/sequence_lock.h"

namespace vantor::image {

// Single-station mode: whole bytes of bits, words high byte first.
void DecodeInto(const ReadBlock &block, RegisterImage &image);
// Multi-station mode: one cell per byte of bits or per word, of the block's
// station. The cells are found or made first; `sequence` marks only the
// stores of their bytes, so that readers wait for nothing longer.
void DecodeInto(const ReadBlock &block, RegisterCellStore &cells, SequenceLock &sequence);

} // namespace vantor::image

#endif
