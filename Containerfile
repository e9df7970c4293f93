# sign in an image of its own: the static executable and the CA bundle, on
# nothing at all (no base image to fetch, no shell, no libraries). Built from
# the package folder by `make container`:
#   podman build -f Containerfile -t sign:latest build/package
# The bundle sits beside the program, where sign looks when the system (here:
# none) has no roots of its own.
FROM scratch
COPY sign ca-certificates.crt /
# The feed snapshot (log.json) goes here; mount a volume to keep it.
WORKDIR /data
USER 65534:65534
# One local run by default; SIGN_HTTP_LISTEN=:8080 makes it serve HTTP trigger
# mode on that port instead (publish it: -p 8080:8080).
ENTRYPOINT ["/sign"]
