#pragma once
// Wiping the transient copies of secrets (clear passwords, login blocks, request buffers) once
// they are used. explicit_bzero is a write the optimiser keeps even when the memory is freed or
// goes out of scope right after, which a plain memset or std::fill need not be.

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

void WipeBytes(void* data, std::size_t size);

// Zeroes the text's characters and leaves it empty.
void WipeText(std::string& text);

// Zeroes the bytes and leaves the vector empty.
template <typename Byte>
void WipeVector(std::vector<Byte>& bytes) {
  static_assert(sizeof(Byte) == 1);
  WipeBytes(bytes.data(), bytes.size());
  bytes.clear();
}

// Holds a secret text and wipes it when it goes, so that no return path forgets to.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : m_text(std::move(text)) {}
  ~SecretText() { WipeText(m_text); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  const std::string& Get() const { return m_text; }
  std::string& Mutable() { return m_text; }

 private:
  std::string m_text;
};

}  // namespace platform
