// The game's release: its signed manifest, the server status and the chunks.
#include <nlohmann/json.hpp>

#include "devserver/routes.hpp"
#include "devserver/server.hpp"

namespace cvx::devserver {

namespace {

// Changes the signed text so that it still reads as a manifest: the first
// hexadecimal digit of the first chunk digest, else a trailing blank.
std::string tamper(std::string text) {
    // Relies on JSON written without blanks. The pattern is 11 characters long, so pos + 11 is the
    // first digit of the digest; an empty chunk list does not match.
    auto pos = text.find("\"chunks\":[\"");
    if (pos != std::string::npos) {
        char& c = text[pos + 11];
        // Swaps in a digit that surely differs and is still hexadecimal.
        c = c == '0' ? '1' : '0';
    } else {
        text += ' ';
    }
    return text;
}

}  // namespace

Response signed_envelope(const Signer& signer, std::string manifest_text, const std::optional<Fault>& fault) {
    // Signed before any fault applies, so a tampered text goes out with the signature of the
    // untouched one.
    std::string signature = signer.sign_base64(manifest_text);
    if (fault) {
        switch (fault->kind) {
            // A well-formed signature over the right text, but from a freshly generated key.
            case Fault::Kind::BadSignature: signature = Signer::generate().sign_base64(manifest_text); break;
            case Fault::Kind::TamperedManifest: manifest_text = tamper(std::move(manifest_text)); break;
            case Fault::Kind::SignatureText: signature = fault->body; break;
            default: break;
        }
    }
    nlohmann::ordered_json envelope;
    // Stored as a string, not as nested JSON, so the client can check the signature over the exact
    // bytes.
    envelope["manifestJson"] = std::move(manifest_text);
    envelope["signature"] = std::move(signature);
    return Response::json(200, envelope);
}

void register_game_routes(Server& server) {
    server.api().add("GET", "/api/v1/manifest/latest", [&server](const Request& req) {
        auto release = server.release();
        if (!release) return Response::error(404, "No release published");
        // A fault gets an envelope built for this request alone; other requests share the
        // published one.
        if (req.fault) return signed_envelope(server.signer(), release->manifest_text(), req.fault);
        Response r;
        r.shared_body = server.published_envelope();
        return r;
    });

    server.api().add("GET", "/api/v1/status", [&server](const Request&) {
        ServiceStatus s = server.status();
        nlohmann::ordered_json body;
        body["online"] = s.online;
        body["playerCount"] = s.player_count;
        return Response::json(200, body);
    });

    server.download().add_prefix("GET", "/chunks/", [&server](const Request& req) {
        auto release = server.release();
        // No release and an unknown digest both end as null, hence the same 404.
        auto bytes = release ? release->chunk(req.rest) : nullptr;
        if (!bytes) return Response::error(404, "Chunk not found");
        return Response::bytes(std::move(bytes));
    });
}

}  // namespace cvx::devserver
