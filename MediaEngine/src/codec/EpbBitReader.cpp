#include "codec/EpbBitReader.h"

namespace strova {

uint8_t EpbBitReader::LoadByte() {
  uint8_t byte = 0;
  if (m_next < m_size) {
    byte = m_data[m_next++];
    if (byte != 0) {
      m_zeros = 0;
    } else if (++m_zeros == 2 && m_next < m_size && m_data[m_next] == 3) {
      ++m_next;
      m_zeros = 0;
    }
  }
  m_current = byte;
  m_bitsLeft = 8;
  return byte;
}

uint32_t EpbBitReader::ReadBits(int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) {
    if (m_bitsLeft == 0) LoadByte();
    --m_bitsLeft;
    value = (value << 1) | ((m_current >> m_bitsLeft) & 1u);
  }
  return value;
}

uint32_t EpbBitReader::ReadUe() {
  int zeros = 0;
  // The data ends when no byte is left to load and the current one is used up.
  while (true) {
    if (m_bitsLeft == 0 && m_next >= m_size) break;
    if (ReadBits(1) == 1) break;
    ++zeros;
  }
  if (zeros >= 32) {
    ReadBits(zeros);
    return 0xFFFFFFFFu;
  }
  return ReadBits(zeros) + ((uint32_t{1} << zeros) - 1);
}

}  // namespace strova
