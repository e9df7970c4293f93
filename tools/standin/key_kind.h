#pragma once
// The kind of key a stand-in's test CA and server certificate hold, as the
// public CAs issue them: the client must verify either chain.

namespace standin {

enum class KeyKind { EcdsaP256, Rsa2048 };

}  // namespace standin
