# cmake -DFILE=<library or archive> -P no_plain_constants.cmake
# The algorithm names and the key-derivation label are kept complemented: none may appear in plain.
file(STRINGS "${FILE}" found REGEX "BLAKE2b\\(256\\)|HKDF\\(SHA-256\\)|AES-256/GCM|Vornide-Package-Key-1")
if(found)
  message(FATAL_ERROR "plain constant in ${FILE}: ${found}")
endif()
