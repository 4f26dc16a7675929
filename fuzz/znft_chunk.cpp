// Chunk files as a transfer directory holds them: any file gives a chunk whose fields agree with its
// bytes, or a refusal; a chunk that loads saves to a file that loads to the same chunk.
#include "fuzz_support.h"
#include "znft/znft_chunker.h"

#include <cstdio>
#include <filesystem>

using namespace znft;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zelmor::fuzz::silence_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string dir = zelmor::fuzz::scratch_dir() + "/chunks";
    std::filesystem::create_directories(dir);
    zelmor::fuzz::write_file(dir + "/chunk_00000007.bin", data, size);
    ChunkData chunk;
    try {
        chunk = FileChunker::load_chunk(dir, 7);
    } catch (const std::exception&) {
        return 0;
    }
    FUZZ_CHECK(chunk.ciphertext.size() == chunk.size);
    FUZZ_CHECK(chunk.ciphertext.size() <= size);
    FileChunker::verify_chunk_hash(chunk.ciphertext, chunk.hash);
    FileChunker::verify_chunk_auth(chunk, Bytes(32, 0x24));

    const std::string again_dir = dir + "/again";
    std::filesystem::create_directories(again_dir);
    FileChunker::save_chunk(again_dir, chunk);
    const ChunkData back = FileChunker::load_chunk(again_dir, chunk.index);
    FUZZ_CHECK(back.index == chunk.index && back.size == chunk.size && back.ciphertext == chunk.ciphertext &&
               back.hash == chunk.hash);
    return 0;
}
