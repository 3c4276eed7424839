/*
 * Holds a stream's bytes in both directions as queues of blocks. On the receiving side, pushed
 * bytes are gathered into blocks and leave from the front, by copy or as a whole block. On the
 * sending side, appended bytes stay where they are while a cursor marks how far they were sent:
 * unsent lends pointers, mark_sent moves the cursor, and acknowledge frees the chunks the peer has
 * confirmed.
 */
#include "net/quic/stream_buffers.h"

#include <algorithm>
#include <cstring>

namespace quorvane::net::quic {

void RecvBuffer::push(std::span<const uint8_t> bytes) {
    size_t offset = 0;
    while (offset < bytes.size()) {
        // Small pieces (one packet's worth) gather into blocks, so readers
        // take many packets at once.
        if (chunks_.empty() || chunks_.back().size() >= kBlock) {
            std::vector<uint8_t> block;
            block.reserve(std::max(kBlock, bytes.size() - offset));
            chunks_.push_back(std::move(block));
        }
        auto& tail = chunks_.back();
        const size_t count = std::min(bytes.size() - offset, tail.capacity() - tail.size());
        tail.insert(tail.end(), bytes.begin() + static_cast<ptrdiff_t>(offset),
                    bytes.begin() + static_cast<ptrdiff_t>(offset + count));
        offset += count;
    }
    size_ += bytes.size();
}

size_t RecvBuffer::read_into(std::span<uint8_t> out) {
    size_t copied = 0;
    while (copied < out.size() && !chunks_.empty()) {
        auto& front = chunks_.front();
        const size_t count = std::min(out.size() - copied, front.size() - front_offset_);
        std::memcpy(out.data() + copied, front.data() + front_offset_, count);
        copied += count;
        front_offset_ += count;
        // A block goes as soon as it is read out, even one with room left, so a non-empty queue
        // means there are unread bytes; take relies on this.
        if (front_offset_ == front.size()) {
            chunks_.pop_front();
            front_offset_ = 0;
        }
    }
    size_ -= copied;
    return copied;
}

// May return less than `max` while more is buffered. With blocks of 1000 and 200 bytes and a `max`
// of 4096, the first call moves out the 1000 and the second copies the 200, as the last block may
// still grow.
std::vector<uint8_t> RecvBuffer::take(size_t max) {
    if (chunks_.empty() || max == 0) {
        return {};
    }
    auto& front = chunks_.front();
    if (front_offset_ == 0 && front.size() <= max && chunks_.size() > 1) {
        // A whole block that no longer grows changes hands without a copy.
        std::vector<uint8_t> piece = std::move(front);
        chunks_.pop_front();
        size_ -= piece.size();
        return piece;
    }
    std::vector<uint8_t> piece(std::min(max, size_));
    read_into(piece);
    return piece;
}

size_t RecvBuffer::clear() {
    const size_t dropped = size_;
    chunks_.clear();
    front_offset_ = 0;
    size_ = 0;
    return dropped;
}

void SendBuffer::append(std::span<const uint8_t> bytes) {
    size_t offset = 0;
    while (offset < bytes.size()) {
        // Appending within a chunk's capacity never moves the bytes the
        // transport may still point at.
        if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
            std::vector<uint8_t> chunk;
            chunk.reserve(std::clamp(bytes.size() - offset, kMinChunk, kMaxChunk));
            chunks_.push_back(std::move(chunk));
        }
        auto& tail = chunks_.back();
        const size_t count = std::min(bytes.size() - offset, tail.capacity() - tail.size());
        tail.insert(tail.end(), bytes.begin() + static_cast<ptrdiff_t>(offset),
                    bytes.begin() + static_cast<ptrdiff_t>(offset + count));
        offset += count;
    }
    end_ += bytes.size();
}

// Leaves the cursor alone, so a repeated call gives the same bytes until mark_sent. `bytes` counts
// only what fitted in `out`. The pointers hold until acknowledge frees their chunk or clear drops
// it.
size_t SendBuffer::unsent(std::span<ngtcp2_vec> out, size_t& bytes) const {
    bytes = 0;
    size_t count = 0;
    size_t chunk = cursor_chunk_;
    size_t pos = cursor_pos_;
    while (count < out.size() && chunk < chunks_.size()) {
        const auto& data = chunks_[chunk];
        if (pos < data.size()) {
            out[count].base = const_cast<uint8_t*>(data.data() + pos);
            out[count].len = data.size() - pos;
            bytes += out[count].len;
            ++count;
        }
        ++chunk;
        pos = 0;
    }
    return count;
}

// `bytes` must not exceed what is unsent, as sent_ grows by all of it. With chunks of 1000 and 200
// bytes, marking 1100 from the start leaves the cursor at position 100 of the second.
void SendBuffer::mark_sent(size_t bytes) {
    sent_ += bytes;
    while (bytes > 0 && cursor_chunk_ < chunks_.size()) {
        const size_t left = chunks_[cursor_chunk_].size() - cursor_pos_;
        const size_t step = std::min(left, bytes);
        cursor_pos_ += step;
        bytes -= step;
        if (cursor_pos_ == chunks_[cursor_chunk_].size() && bytes > 0) {
            ++cursor_chunk_;
            cursor_pos_ = 0;
        }
    }
    // Sit at the start of the next chunk once this one is all sent and full.
    if (cursor_chunk_ < chunks_.size() && cursor_pos_ == chunks_[cursor_chunk_].size() &&
        chunks_[cursor_chunk_].size() == chunks_[cursor_chunk_].capacity()) {
        // A chunk with room keeps the cursor at its end, because the next append continues there
        // and those bytes would otherwise be skipped.
        ++cursor_chunk_;
        cursor_pos_ = 0;
    }
}

void SendBuffer::acknowledge(uint64_t offset, uint64_t length) {
    // Everything below the end of this range counts as acknowledged, so ranges must arrive without
    // gaps. With base_ at 0 and two full chunks of 1000, an end of 1500 frees only the first.
    acked_ = std::max(acked_, offset + length);
    while (!chunks_.empty()) {
        const auto& front = chunks_.front();
        // Only full chunks go: a chunk still taking appends stays.
        if (front.size() != front.capacity() || base_ + front.size() > acked_) {
            break;
        }
        base_ += front.size();
        chunks_.pop_front();
        // The cursor's index counts from the front chunk, so it shifts down with each one removed.
        if (cursor_chunk_ > 0) {
            --cursor_chunk_;
        } else {
            cursor_pos_ = 0;
        }
    }
}

// Offsets go on from end_ instead of restarting at 0, so a late acknowledgement of dropped bytes
// cannot free chunks appended afterwards.
void SendBuffer::clear() {
    chunks_.clear();
    base_ = end_;
    sent_ = end_;
    acked_ = end_;
    cursor_chunk_ = 0;
    cursor_pos_ = 0;
}

}  // namespace quorvane::net::quic
