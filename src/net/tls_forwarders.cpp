// The GnuTLS and ngtcp2-crypto functions this program calls, each passing its call on to the
// function of the same name in the libraries that tls_library.cpp opens. The headers declare
// every one of them, so a forwarder whose parameters differ from the library's does not compile.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "net/tls_library.h"

// Defines `name` with `parameters`; its first call looks the real function up.
#define QV_TLS_FORWARD(result, name, parameters, arguments) \
    QV_LAZY_FORWARD(quorvane::net::tls_libraries(), result, name, parameters, arguments)

// GnuTLS
QV_TLS_FORWARD(void, gnutls_alert_set_read_function,
               (gnutls_session_t session, gnutls_alert_read_func func), (session, func))
QV_TLS_FORWARD(int, gnutls_alpn_get_selected_protocol,
               (gnutls_session_t session, gnutls_datum_t* protocol), (session, protocol))
QV_TLS_FORWARD(int, gnutls_alpn_set_protocols,
               (gnutls_session_t session, const gnutls_datum_t* protocols, unsigned protocols_size,
                unsigned flags),
               (session, protocols, protocols_size, flags))
QV_TLS_FORWARD(int, gnutls_buffer_append_data,
               (gnutls_buffer_t buffer, const void* data, size_t data_size),
               (buffer, data, data_size))
QV_TLS_FORWARD(int, gnutls_bye, (gnutls_session_t session, gnutls_close_request_t how),
               (session, how))
QV_TLS_FORWARD(int, gnutls_certificate_allocate_credentials,
               (gnutls_certificate_credentials_t * res), (res))
QV_TLS_FORWARD(void, gnutls_certificate_free_credentials, (gnutls_certificate_credentials_t sc),
               (sc))
QV_TLS_FORWARD(const gnutls_datum_t*, gnutls_certificate_get_peers,
               (gnutls_session_t session, unsigned int* list_size), (session, list_size))
QV_TLS_FORWARD(void, gnutls_certificate_server_set_request,
               (gnutls_session_t session, gnutls_certificate_request_t req), (session, req))
QV_TLS_FORWARD(void, gnutls_certificate_set_flags,
               (gnutls_certificate_credentials_t credentials, unsigned flags), (credentials, flags))
QV_TLS_FORWARD(void, gnutls_certificate_set_verify_function,
               (gnutls_certificate_credentials_t cred, gnutls_certificate_verify_function* func),
               (cred, func))
QV_TLS_FORWARD(int, gnutls_certificate_set_x509_key,
               (gnutls_certificate_credentials_t res, gnutls_x509_crt_t* cert_list,
                int cert_list_size, gnutls_x509_privkey_t key),
               (res, cert_list, cert_list_size, key))
QV_TLS_FORWARD(int, gnutls_certificate_set_x509_trust_mem,
               (gnutls_certificate_credentials_t res, const gnutls_datum_t* ca,
                gnutls_x509_crt_fmt_t type),
               (res, ca, type))
QV_TLS_FORWARD(int, gnutls_certificate_verification_status_print,
               (unsigned int status, gnutls_certificate_type_t type, gnutls_datum_t* out,
                unsigned int flags),
               (status, type, out, flags))
QV_TLS_FORWARD(int, gnutls_credentials_set,
               (gnutls_session_t session, gnutls_credentials_type_t type, void* cred),
               (session, type, cred))
QV_TLS_FORWARD(void, gnutls_deinit, (gnutls_session_t session), (session))
QV_TLS_FORWARD(int, gnutls_error_is_fatal, (int error), (error))
QV_TLS_FORWARD(int, gnutls_handshake, (gnutls_session_t session), (session))
QV_TLS_FORWARD(void, gnutls_handshake_set_hook_function,
               (gnutls_session_t session, unsigned int htype, int when,
                gnutls_handshake_hook_func func),
               (session, htype, when, func))
QV_TLS_FORWARD(void, gnutls_handshake_set_read_function,
               (gnutls_session_t session, gnutls_handshake_read_func func), (session, func))
QV_TLS_FORWARD(void, gnutls_handshake_set_secret_function,
               (gnutls_session_t session, gnutls_handshake_secret_func func), (session, func))
QV_TLS_FORWARD(int, gnutls_hash, (gnutls_hash_hd_t handle, const void* text, size_t textlen),
               (handle, text, textlen))
QV_TLS_FORWARD(void, gnutls_hash_deinit, (gnutls_hash_hd_t handle, void* digest), (handle, digest))
QV_TLS_FORWARD(int, gnutls_hash_init, (gnutls_hash_hd_t * dig, gnutls_digest_algorithm_t algorithm),
               (dig, algorithm))
QV_TLS_FORWARD(void, gnutls_hash_output, (gnutls_hash_hd_t handle, void* digest), (handle, digest))
QV_TLS_FORWARD(int, gnutls_init, (gnutls_session_t * session, unsigned int flags), (session, flags))
QV_TLS_FORWARD(int, gnutls_prf_rfc5705,
               (gnutls_session_t session, size_t label_size, const char* label, size_t context_size,
                const char* context, size_t outsize, char* out),
               (session, label_size, label, context_size, context, outsize, out))
QV_TLS_FORWARD(void, gnutls_priority_deinit, (gnutls_priority_t priority_cache), (priority_cache))
QV_TLS_FORWARD(int, gnutls_priority_init,
               (gnutls_priority_t * priority_cache, const char* priorities, const char** err_pos),
               (priority_cache, priorities, err_pos))
QV_TLS_FORWARD(int, gnutls_priority_set, (gnutls_session_t session, gnutls_priority_t priority),
               (session, priority))
QV_TLS_FORWARD(int, gnutls_priority_set_direct,
               (gnutls_session_t session, const char* priorities, const char** err_pos),
               (session, priorities, err_pos))
QV_TLS_FORWARD(ssize_t, gnutls_record_recv,
               (gnutls_session_t session, void* data, size_t data_size), (session, data, data_size))
QV_TLS_FORWARD(ssize_t, gnutls_record_send,
               (gnutls_session_t session, const void* data, size_t data_size),
               (session, data, data_size))
QV_TLS_FORWARD(int, gnutls_rnd, (gnutls_rnd_level_t level, void* data, size_t len),
               (level, data, len))
QV_TLS_FORWARD(int, gnutls_server_name_set,
               (gnutls_session_t session, gnutls_server_name_type_t type, const void* name,
                size_t name_length),
               (session, type, name, name_length))
QV_TLS_FORWARD(int, gnutls_session_ext_register,
               (gnutls_session_t session, const char* name, int type,
                gnutls_ext_parse_type_t parse_point, gnutls_ext_recv_func recv_func,
                gnutls_ext_send_func send_func, gnutls_ext_deinit_data_func deinit_func,
                gnutls_ext_pack_func pack_func, gnutls_ext_unpack_func unpack_func, unsigned flags),
               (session, name, type, parse_point, recv_func, send_func, deinit_func, pack_func,
                unpack_func, flags))
QV_TLS_FORWARD(void*, gnutls_session_get_ptr, (gnutls_session_t session), (session))
QV_TLS_FORWARD(void, gnutls_session_set_ptr, (gnutls_session_t session, void* ptr), (session, ptr))
QV_TLS_FORWARD(unsigned, gnutls_session_get_verify_cert_status, (gnutls_session_t session),
               (session))
QV_TLS_FORWARD(void, gnutls_session_set_verify_cert,
               (gnutls_session_t session, const char* hostname, unsigned flags),
               (session, hostname, flags))
QV_TLS_FORWARD(void, gnutls_transport_set_ptr,
               (gnutls_session_t session, gnutls_transport_ptr_t ptr), (session, ptr))
QV_TLS_FORWARD(void, gnutls_transport_set_pull_function,
               (gnutls_session_t session, gnutls_pull_func pull_func), (session, pull_func))
QV_TLS_FORWARD(void, gnutls_transport_set_pull_timeout_function,
               (gnutls_session_t session, gnutls_pull_timeout_func func), (session, func))
QV_TLS_FORWARD(void, gnutls_transport_set_push_function,
               (gnutls_session_t session, gnutls_push_func push_func), (session, push_func))
QV_TLS_FORWARD(unsigned, gnutls_x509_crt_check_hostname2,
               (gnutls_x509_crt_t cert, const char* hostname, unsigned int flags),
               (cert, hostname, flags))
QV_TLS_FORWARD(unsigned, gnutls_x509_crt_check_ip,
               (gnutls_x509_crt_t cert, const unsigned char* ip, unsigned int ip_size,
                unsigned int flags),
               (cert, ip, ip_size, flags))
QV_TLS_FORWARD(void, gnutls_x509_crt_deinit, (gnutls_x509_crt_t cert), (cert))
QV_TLS_FORWARD(int, gnutls_x509_crt_export2,
               (gnutls_x509_crt_t cert, gnutls_x509_crt_fmt_t format, gnutls_datum_t* out),
               (cert, format, out))
QV_TLS_FORWARD(time_t, gnutls_x509_crt_get_activation_time, (gnutls_x509_crt_t cert), (cert))
QV_TLS_FORWARD(time_t, gnutls_x509_crt_get_expiration_time, (gnutls_x509_crt_t cert), (cert))
QV_TLS_FORWARD(int, gnutls_x509_crt_import,
               (gnutls_x509_crt_t cert, const gnutls_datum_t* data, gnutls_x509_crt_fmt_t format),
               (cert, data, format))
QV_TLS_FORWARD(int, gnutls_x509_crt_init, (gnutls_x509_crt_t * cert), (cert))
QV_TLS_FORWARD(int, gnutls_x509_crt_set_activation_time, (gnutls_x509_crt_t cert, time_t act_time),
               (cert, act_time))
QV_TLS_FORWARD(int, gnutls_x509_crt_set_basic_constraints,
               (gnutls_x509_crt_t crt, unsigned int ca, int pathLenConstraint),
               (crt, ca, pathLenConstraint))
QV_TLS_FORWARD(int, gnutls_x509_crt_set_dn_by_oid,
               (gnutls_x509_crt_t crt, const char* oid, unsigned int raw_flag, const void* name,
                unsigned int sizeof_name),
               (crt, oid, raw_flag, name, sizeof_name))
QV_TLS_FORWARD(int, gnutls_x509_crt_set_expiration_time, (gnutls_x509_crt_t cert, time_t exp_time),
               (cert, exp_time))
QV_TLS_FORWARD(int, gnutls_x509_crt_set_key, (gnutls_x509_crt_t crt, gnutls_x509_privkey_t key),
               (crt, key))
QV_TLS_FORWARD(int, gnutls_x509_crt_set_key_usage, (gnutls_x509_crt_t crt, unsigned int usage),
               (crt, usage))
QV_TLS_FORWARD(int, gnutls_x509_crt_set_serial,
               (gnutls_x509_crt_t cert, const void* serial, size_t serial_size),
               (cert, serial, serial_size))
QV_TLS_FORWARD(int, gnutls_x509_crt_set_subject_alt_name,
               (gnutls_x509_crt_t crt, gnutls_x509_subject_alt_name_t type, const void* data,
                unsigned int data_size, unsigned int flags),
               (crt, type, data, data_size, flags))
QV_TLS_FORWARD(int, gnutls_x509_crt_set_version, (gnutls_x509_crt_t crt, unsigned int version),
               (crt, version))
QV_TLS_FORWARD(int, gnutls_x509_crt_sign2,
               (gnutls_x509_crt_t crt, gnutls_x509_crt_t issuer, gnutls_x509_privkey_t issuer_key,
                gnutls_digest_algorithm_t dig, unsigned int flags),
               (crt, issuer, issuer_key, dig, flags))
QV_TLS_FORWARD(void, gnutls_x509_privkey_deinit, (gnutls_x509_privkey_t key), (key))
QV_TLS_FORWARD(int, gnutls_x509_privkey_generate,
               (gnutls_x509_privkey_t key, gnutls_pk_algorithm_t algo, unsigned int bits,
                unsigned int flags),
               (key, algo, bits, flags))
QV_TLS_FORWARD(int, gnutls_x509_privkey_init, (gnutls_x509_privkey_t * key), (key))
QV_TLS_FORWARD(int, gnutls_x509_trust_list_add_trust_mem,
               (gnutls_x509_trust_list_t list, const gnutls_datum_t* cas,
                const gnutls_datum_t* crls, gnutls_x509_crt_fmt_t type, unsigned int tl_flags,
                unsigned int tl_vflags),
               (list, cas, crls, type, tl_flags, tl_vflags))
QV_TLS_FORWARD(void, gnutls_x509_trust_list_deinit,
               (gnutls_x509_trust_list_t list, unsigned int all), (list, all))
QV_TLS_FORWARD(int, gnutls_x509_trust_list_init,
               (gnutls_x509_trust_list_t * list, unsigned int size), (list, size))
QV_TLS_FORWARD(int, gnutls_x509_trust_list_verify_crt2,
               (gnutls_x509_trust_list_t list, gnutls_x509_crt_t* cert_list,
                unsigned int cert_list_size, gnutls_typed_vdata_st* data, unsigned int elements,
                unsigned int flags, unsigned int* voutput, gnutls_verify_output_function func),
               (list, cert_list, cert_list_size, data, elements, flags, voutput, func))

// ngtcp2 with GnuTLS
QV_TLS_FORWARD(int, ngtcp2_crypto_client_initial_cb, (ngtcp2_conn * conn, void* user_data),
               (conn, user_data))
QV_TLS_FORWARD(int, ngtcp2_crypto_decrypt_cb,
               (uint8_t * dest, const ngtcp2_crypto_aead* aead,
                const ngtcp2_crypto_aead_ctx* aead_ctx, const uint8_t* ciphertext,
                size_t ciphertextlen, const uint8_t* nonce, size_t noncelen, const uint8_t* aad,
                size_t aadlen),
               (dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen))
QV_TLS_FORWARD(void, ngtcp2_crypto_delete_crypto_aead_ctx_cb,
               (ngtcp2_conn * conn, ngtcp2_crypto_aead_ctx* aead_ctx, void* user_data),
               (conn, aead_ctx, user_data))
QV_TLS_FORWARD(void, ngtcp2_crypto_delete_crypto_cipher_ctx_cb,
               (ngtcp2_conn * conn, ngtcp2_crypto_cipher_ctx* cipher_ctx, void* user_data),
               (conn, cipher_ctx, user_data))
QV_TLS_FORWARD(int, ngtcp2_crypto_derive_and_install_rx_key,
               (ngtcp2_conn * conn, uint8_t* key, uint8_t* iv, uint8_t* hp,
                ngtcp2_crypto_level level, const uint8_t* secret, size_t secretlen),
               (conn, key, iv, hp, level, secret, secretlen))
QV_TLS_FORWARD(int, ngtcp2_crypto_derive_and_install_tx_key,
               (ngtcp2_conn * conn, uint8_t* key, uint8_t* iv, uint8_t* hp,
                ngtcp2_crypto_level level, const uint8_t* secret, size_t secretlen),
               (conn, key, iv, hp, level, secret, secretlen))
QV_TLS_FORWARD(int, ngtcp2_crypto_encrypt_cb,
               (uint8_t * dest, const ngtcp2_crypto_aead* aead,
                const ngtcp2_crypto_aead_ctx* aead_ctx, const uint8_t* plaintext,
                size_t plaintextlen, const uint8_t* nonce, size_t noncelen, const uint8_t* aad,
                size_t aadlen),
               (dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad, aadlen))
QV_TLS_FORWARD(ngtcp2_ssize, ngtcp2_crypto_generate_retry_token,
               (uint8_t * token, const uint8_t* secret, size_t secretlen, uint32_t version,
                const ngtcp2_sockaddr* remote_addr, ngtcp2_socklen remote_addrlen,
                const ngtcp2_cid* retry_scid, const ngtcp2_cid* odcid, ngtcp2_tstamp ts),
               (token, secret, secretlen, version, remote_addr, remote_addrlen, retry_scid, odcid,
                ts))
QV_TLS_FORWARD(int, ngtcp2_crypto_generate_stateless_reset_token,
               (uint8_t * token, const uint8_t* secret, size_t secretlen, const ngtcp2_cid* cid),
               (token, secret, secretlen, cid))
QV_TLS_FORWARD(int, ngtcp2_crypto_get_path_challenge_data_cb,
               (ngtcp2_conn * conn, uint8_t* data, void* user_data), (conn, data, user_data))
QV_TLS_FORWARD(ngtcp2_crypto_level, ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level,
               (gnutls_record_encryption_level_t gtls_level), (gtls_level))
QV_TLS_FORWARD(int, ngtcp2_crypto_hp_mask_cb,
               (uint8_t * dest, const ngtcp2_crypto_cipher* hp,
                const ngtcp2_crypto_cipher_ctx* hp_ctx, const uint8_t* sample),
               (dest, hp, hp_ctx, sample))
QV_TLS_FORWARD(int, ngtcp2_crypto_recv_client_initial_cb,
               (ngtcp2_conn * conn, const ngtcp2_cid* dcid, void* user_data),
               (conn, dcid, user_data))
QV_TLS_FORWARD(int, ngtcp2_crypto_recv_crypto_data_cb,
               (ngtcp2_conn * conn, ngtcp2_crypto_level crypto_level, uint64_t offset,
                const uint8_t* data, size_t datalen, void* user_data),
               (conn, crypto_level, offset, data, datalen, user_data))
QV_TLS_FORWARD(int, ngtcp2_crypto_recv_retry_cb,
               (ngtcp2_conn * conn, const ngtcp2_pkt_hd* hd, void* user_data),
               (conn, hd, user_data))
QV_TLS_FORWARD(int, ngtcp2_crypto_update_key_cb,
               (ngtcp2_conn * conn, uint8_t* rx_secret, uint8_t* tx_secret,
                ngtcp2_crypto_aead_ctx* rx_aead_ctx, uint8_t* rx_iv,
                ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv,
                const uint8_t* current_rx_secret, const uint8_t* current_tx_secret,
                size_t secretlen, void* user_data),
               (conn, rx_secret, tx_secret, rx_aead_ctx, rx_iv, tx_aead_ctx, tx_iv,
                current_rx_secret, current_tx_secret, secretlen, user_data))
QV_TLS_FORWARD(int, ngtcp2_crypto_verify_retry_token,
               (ngtcp2_cid * odcid, const uint8_t* token, size_t tokenlen, const uint8_t* secret,
                size_t secretlen, uint32_t version, const ngtcp2_sockaddr* remote_addr,
                ngtcp2_socklen remote_addrlen, const ngtcp2_cid* dcid, ngtcp2_duration timeout,
                ngtcp2_tstamp ts),
               (odcid, token, tokenlen, secret, secretlen, version, remote_addr, remote_addrlen,
                dcid, timeout, ts))
QV_TLS_FORWARD(int, ngtcp2_crypto_version_negotiation_cb,
               (ngtcp2_conn * conn, uint32_t version, const ngtcp2_cid* client_dcid,
                void* user_data),
               (conn, version, client_dcid, user_data))
QV_TLS_FORWARD(ngtcp2_ssize, ngtcp2_crypto_write_connection_close,
               (uint8_t * dest, size_t destlen, uint32_t version, const ngtcp2_cid* dcid,
                const ngtcp2_cid* scid, uint64_t error_code, const uint8_t* reason,
                size_t reasonlen),
               (dest, destlen, version, dcid, scid, error_code, reason, reasonlen))
QV_TLS_FORWARD(ngtcp2_ssize, ngtcp2_crypto_write_retry,
               (uint8_t * dest, size_t destlen, uint32_t version, const ngtcp2_cid* dcid,
                const ngtcp2_cid* scid, const ngtcp2_cid* odcid, const uint8_t* token,
                size_t tokenlen),
               (dest, destlen, version, dcid, scid, odcid, token, tokenlen))
