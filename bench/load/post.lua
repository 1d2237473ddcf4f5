-- wrk script: a page's form POST with the body prepared by load_run.sh.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Origin"] = "https://bench.example"
wrk.headers["Connection"] = "keep-alive"
wrk.body = os.getenv("QUILLMARK_BODY")
