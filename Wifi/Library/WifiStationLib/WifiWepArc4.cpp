/** @file
  The RC4 routines of the WEP context, from OpenSSL.  OpenSSL 3 marks its
  low-level RC4 calls deprecated; WEP needs exactly them, so this one file
  uses them and nothing else in the station layer touches OpenSSL.

  Hosted code: the OpenSSL headers need the host's C headers.
**/
#include <stddef.h>
#include <openssl/rc4.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

extern "C" size_t
WepArc4StateSize (
  void
  )
{
  return sizeof (RC4_KEY);
}

extern "C" void
WepArc4SetKey (
  void                 *State,
  const unsigned char  *Key,
  size_t               Length
  )
{
  RC4_set_key (static_cast<RC4_KEY *>(State), static_cast<int>(Length), Key);
}

extern "C" void
WepArc4Run (
  void                 *State,
  const unsigned char  *In,
  unsigned char        *Out,
  size_t               Length
  )
{
  RC4 (static_cast<RC4_KEY *>(State), Length, In, Out);
}

#pragma GCC diagnostic pop
