#include "wallet/wallet.h"

#include "core/crypto.h"

namespace zelmor {

bool Wallet::create_new_wallet(const std::string& new_label) {
    std::lock_guard<std::mutex> lock(mutex);
    crypto::KeyPair pair = crypto::generate_keypair();
    std::string new_address = crypto::pubkey_to_address(pair.public_key, 0);
    private_key = pair.private_key;
    public_key = std::move(pair.public_key);
    address = std::move(new_address);
    label = new_label;
    crypto::wipe_whole(pair.private_key);
    return true;
}

bool Wallet::import_from_private_key(const std::vector<uint8_t>& key, const std::string& new_label) {
    std::lock_guard<std::mutex> lock(mutex);
    if (key.size() != 32) return false;
    // Derive before assigning: a key that is not a valid scalar throws and must leave the
    // previous key, public key and address together, never a key without its address.
    std::vector<uint8_t> new_public = crypto::derive_public_key(key);
    std::string new_address = crypto::pubkey_to_address(new_public, 0);
    private_key = key;
    public_key = std::move(new_public);
    address = std::move(new_address);
    label = new_label;
    return true;
}

bool Wallet::is_valid_address(const std::string& text) {
    return crypto::validate_address(text);
}

}  // namespace zelmor
