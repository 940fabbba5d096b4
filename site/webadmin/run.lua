-- Entry script of the administration site. The administration pages come later; until then
-- every page says so.

_CONTENTTYPE = "text/html; charset=utf-8"
echo_out = [[<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Administration</title></head>
<body style="font-family: system-ui, sans-serif; margin: 2rem;">
<h1>Administration</h1>
<p>The administration pages are not installed yet.</p>
</body>
</html>]]
